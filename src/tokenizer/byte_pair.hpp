// File: tokenizer/byte_pair.hpp
//
// The rank table of one byte-pair encoding and the merge of one pre-split
// piece into tokens. A piece is merged by repeatedly joining the adjacent
// pair whose joined bytes have the lowest rank (the leftmost pair on a tie)
// until no joined pair has a rank; a piece that is itself a token is that
// one token. Short pieces take a plain scan, long ones a tree of minimums,
// so a piece of n bytes costs O(n log n), never O(n^2), and about 3.5 bytes
// of memory per byte.
//
// Example:
//   RankTable t;
//   t.add("a", 0); t.add("b", 1); t.add("ab", 2);
//   std::vector<Rank> out;
//   t.encode_piece("abab", out);   // out == {2, 2}
//   t.count_piece("abab");         // 2
//
// See tokenizer/encoding.hpp for whole texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace morlith::tokenizer {

using Rank = std::uint32_t;
inline constexpr Rank kNoRank = UINT32_MAX;

class RankTable {
 public:
  RankTable();
  ~RankTable();
  RankTable(RankTable&&) noexcept;
  RankTable& operator=(RankTable&&) noexcept;

  // add()
  //
  // Gives `bytes` (not empty) the rank `rank`. Returns false, changing
  // nothing, when the bytes or the rank already have an entry. Not for use
  // once the table is shared.
  [[nodiscard]] bool add(std::string_view bytes, Rank rank);

  // reserve(): room for `n` entries in all, to spare rehashing while
  // a table is read.
  void reserve(std::size_t n);

  // rank_of()
  //
  // The rank of exactly `bytes`, or kNoRank.
  [[nodiscard]] Rank rank_of(std::string_view bytes) const noexcept;

  // bytes_of()
  //
  // The bytes of token `rank`, or an empty view when no entry has that rank.
  // The view points into the table.
  [[nodiscard]] std::string_view bytes_of(Rank rank) const noexcept;

  // has_every_byte()
  //
  // True when each of the 256 single bytes has a rank, which every piece
  // needs to end as tokens.
  [[nodiscard]] bool has_every_byte() const noexcept;

  // size(): the number of entries.
  [[nodiscard]] std::size_t size() const noexcept;

  // encode_piece() / count_piece()
  //
  // Appends the tokens of `piece` (not empty) to `out`, or counts them.
  // Needs has_every_byte(). Safe to call from several threads at once on a
  // table that is no longer changed.
  void encode_piece(std::string_view piece, std::vector<Rank>& out) const;
  [[nodiscard]] std::size_t count_piece(std::string_view piece) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morlith::tokenizer
