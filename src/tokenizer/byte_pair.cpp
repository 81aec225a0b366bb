#include "tokenizer/byte_pair.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <queue>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

namespace morlith::tokenizer {
namespace {

// Pieces up to this many bytes are merged with a plain scan over a small
// array; longer ones go through the heap.
constexpr std::size_t kShortPiece = 128;

struct BytesHash {
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = std::rotl((h ^ w) * 0xBF58476D1CE4E5B9ULL, 27);
    }
    if (n > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = std::rotl((h ^ w) * 0x94D049BB133111EBULL, 31);
    }
    return h;  // the map mixes the bits further
  }
};

// Token bytes live in fixed blocks, so the views that key the map stay put.
class Arena {
 public:
  std::string_view copy(std::string_view s) {
    if (s.size() > kBlock - used_ || blocks_.empty()) {
      blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, s.size())));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
};

}  // namespace

struct RankTable::Impl {
  boost::unordered_flat_map<std::string_view, Rank, BytesHash> ranks;
  std::vector<std::string_view> by_rank;
  std::size_t longest = 0;
  Arena arena;

  Rank rank_of(std::string_view s) const noexcept {
    if (s.size() > longest) return kNoRank;
    const auto it = ranks.find(s);
    return it == ranks.end() ? kNoRank : it->second;
  }

  // Calls emit(begin, end) for each final part of `piece` (two bytes or
  // more), left to right.
  template <class Emit>
  void merge(std::string_view piece, Emit&& emit) const {
    if (piece.size() <= kShortPiece) {
      merge_short(piece, emit);
    } else if (piece.size() < UINT32_MAX) {
      merge_long(piece, emit);
    } else {
      // Far beyond any request body; merged in parts rather than refused.
      for (std::size_t at = 0; at < piece.size(); at += UINT32_MAX / 2) {
        merge_long(piece.substr(at, UINT32_MAX / 2), [&](std::size_t b, std::size_t e) { emit(at + b, at + e); });
      }
    }
  }

  // The scan: parts[k] holds where part k starts and the rank of part k
  // joined with part k+1; each round joins the leftmost lowest pair.
  template <class Emit>
  void merge_short(std::string_view piece, Emit& emit) const {
    struct Part {
      std::uint32_t start;
      Rank rank;
    };
    const std::size_t n = piece.size();
    Part parts[kShortPiece + 1];
    std::size_t count = 0;
    Rank min_rank = kNoRank;
    std::size_t min_at = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const Rank r = rank_of(piece.substr(i, 2));
      if (r < min_rank) {
        min_rank = r;
        min_at = i;
      }
      parts[count++] = {static_cast<std::uint32_t>(i), r};
    }
    parts[count++] = {static_cast<std::uint32_t>(n - 1), kNoRank};
    parts[count++] = {static_cast<std::uint32_t>(n), kNoRank};
    // The rank of parts k, k+1 and k+2 joined (before k+1 is removed).
    const auto joined = [&](std::size_t k) {
      if (k + 3 >= count) return kNoRank;
      return rank_of(piece.substr(parts[k].start, parts[k + 3].start - parts[k].start));
    };
    while (min_rank != kNoRank) {
      const std::size_t i = min_at;
      if (i > 0) parts[i - 1].rank = joined(i - 1);
      parts[i].rank = joined(i);
      std::memmove(&parts[i + 1], &parts[i + 2], (count - i - 2) * sizeof(Part));
      --count;
      min_rank = kNoRank;
      for (std::size_t k = 0; k + 1 < count; ++k) {
        if (parts[k].rank < min_rank) {
          min_rank = parts[k].rank;
          min_at = k;
        }
      }
    }
    for (std::size_t k = 0; k + 1 < count; ++k) emit(parts[k].start, parts[k + 1].start);
  }

  // The heap: the same joins in the same order. Parts are nodes of a linked
  // list named by their first byte; a heap entry (rank, node) is stale once
  // the node is gone or its pair's rank changed (a different pair starting
  // at the same byte has different bytes, hence a different rank).
  template <class Emit>
  void merge_long(std::string_view piece, Emit&& emit) const {
    constexpr std::uint32_t kNone = UINT32_MAX;
    const auto n = static_cast<std::uint32_t>(piece.size());
    std::vector<std::uint32_t> next(n), prev(n);
    std::vector<Rank> pair_rank(n, kNoRank);
    using Entry = std::pair<Rank, std::uint32_t>;
    std::vector<Entry> storage;
    storage.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      next[i] = i + 1 < n ? i + 1 : kNone;
      prev[i] = i > 0 ? i - 1 : kNone;
      if (i + 1 < n) {
        pair_rank[i] = rank_of(piece.substr(i, 2));
        if (pair_rank[i] != kNoRank) storage.emplace_back(pair_rank[i], i);
      }
    }
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap(std::greater<>{}, std::move(storage));
    const auto end_of = [&](std::uint32_t node) { return next[node] == kNone ? n : next[node]; };
    // Rank of `node` joined with the part after it.
    const auto rerank = [&](std::uint32_t node) {
      const std::uint32_t after = next[node];
      pair_rank[node] = after == kNone ? kNoRank : rank_of(piece.substr(node, end_of(after) - node));
      if (pair_rank[node] != kNoRank) heap.emplace(pair_rank[node], node);
    };
    std::vector<bool> gone(n, false);
    while (!heap.empty()) {
      const auto [rank, node] = heap.top();
      heap.pop();
      if (gone[node] || pair_rank[node] != rank) continue;
      const std::uint32_t dropped = next[node];
      next[node] = next[dropped];
      if (next[node] != kNone) prev[next[node]] = node;
      gone[dropped] = true;
      rerank(node);
      if (prev[node] != kNone) rerank(prev[node]);
    }
    for (std::uint32_t node = 0; node != kNone; node = next[node]) emit(node, end_of(node));
  }
};

RankTable::RankTable() : impl_(std::make_unique<Impl>()) {}
RankTable::~RankTable() = default;
RankTable::RankTable(RankTable&&) noexcept = default;
RankTable& RankTable::operator=(RankTable&&) noexcept = default;

bool RankTable::add(std::string_view bytes, Rank rank) {
  if (bytes.empty() || rank == kNoRank || impl_->ranks.contains(bytes)) return false;
  if (rank < impl_->by_rank.size() && !impl_->by_rank[rank].empty()) return false;
  const std::string_view kept = impl_->arena.copy(bytes);
  impl_->ranks.emplace(kept, rank);
  if (rank >= impl_->by_rank.size()) impl_->by_rank.resize(std::size_t{rank} + 1);
  impl_->by_rank[rank] = kept;
  impl_->longest = std::max(impl_->longest, bytes.size());
  return true;
}

void RankTable::reserve(std::size_t n) {
  impl_->ranks.reserve(n);
  impl_->by_rank.reserve(n);
}

Rank RankTable::rank_of(std::string_view bytes) const noexcept { return impl_->rank_of(bytes); }

std::string_view RankTable::bytes_of(Rank rank) const noexcept {
  return rank < impl_->by_rank.size() ? impl_->by_rank[rank] : std::string_view{};
}

bool RankTable::has_every_byte() const noexcept {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (impl_->rank_of(std::string_view(&c, 1)) == kNoRank) return false;
  }
  return true;
}

std::size_t RankTable::size() const noexcept { return impl_->ranks.size(); }

void RankTable::encode_piece(std::string_view piece, std::vector<Rank>& out) const {
  if (const Rank whole = impl_->rank_of(piece); whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  impl_->merge(piece, [&](std::size_t b, std::size_t e) { out.push_back(impl_->rank_of(piece.substr(b, e - b))); });
}

std::size_t RankTable::count_piece(std::string_view piece) const {
  if (impl_->rank_of(piece) != kNoRank) return 1;
  std::size_t count = 0;
  impl_->merge(piece, [&](std::size_t, std::size_t) { ++count; });
  return count;
}

}  // namespace morlith::tokenizer
