// File: tokenizer/encoding.hpp
//
// One byte-pair encoding (o200k_base, cl100k_base, ...): its pre-split
// pattern, its ranks and its special tokens, read from one encoder file of
// the npm package `tiktoken` ("encoders/<name>.json": {"pat_str",
// "special_tokens", "bpe_ranks"}, the ranks as lines "! <first rank>
// <base64 token> ..." or "<base64 token> <rank>"). Special tokens written
// in a text ("<|endoftext|>") are recognised and count as one token each.
//
// Example:
//   auto enc = Encoding::from_json("cl100k_base", text_of_cl100k_base_json);
//   (*enc)->encode("hello world");   // {15339, 1917}
//   (*enc)->count("hello world");    // 2
//
// An Encoding is immutable once built: share it freely between threads.
// See tokenizer/registry.hpp for the process-wide, built-once encodings.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tokenizer/byte_pair.hpp"

namespace morlith::tokenizer {

class Encoding {
 public:
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // from_json()
  //
  // Builds the encoding `name` from the text of its encoder file. Fails
  // when the text is not such a file (the reader's message), when the
  // pattern does not compile, or when a rank line, a token or a special
  // token is malformed, repeated or leaves a single byte without a rank.
  // Takes up to a few hundred milliseconds of CPU for the large encodings.
  [[nodiscard]] static Result<std::shared_ptr<const Encoding>> from_json(std::string name, std::string_view text);

  [[nodiscard]] const std::string& name() const noexcept;

  // encode()
  //
  // The tokens of `text`, special tokens recognised. Invalid UTF-8 is read
  // as U+FFFD per bad sequence first. Never fails; thread-safe.
  [[nodiscard]] std::vector<Rank> encode(std::string_view text) const;

  // count()
  //
  // encode(text).size(), without building the list. Thread-safe.
  [[nodiscard]] std::size_t count(std::string_view text) const;

  // decode()
  //
  // The bytes of `tokens` joined, or nothing when one of them is not a
  // token of this encoding. Thread-safe.
  [[nodiscard]] std::optional<std::string> decode(std::span<const Rank> tokens) const;

 private:
  struct Impl;
  explicit Encoding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morlith::tokenizer
