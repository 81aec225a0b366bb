#include "tokenizer/byte_pair.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

namespace morlith::tokenizer {
namespace {

// Pieces up to this many bytes are merged with a plain scan over a small
// array; longer ones through the tree of merge_long().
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
  Rank top_rank = 0;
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

  // The long merge: the same joins in the same order as the scan, in a few
  // bytes per byte of the piece. A bit per byte marks where a part starts;
  // the rank of the pair that starts there (a part and the one after it) is
  // kept in three bytes (four when the table has ranks that need them); a
  // tree of minimums over 64-byte blocks, keyed by (rank, start), names the
  // next join: the lowest rank, the leftmost on a tie. A part is never
  // longer than the longest token, so finding a part's neighbours in the
  // bits costs a few words at most.
  template <class Emit>
  void merge_long(std::string_view piece, Emit&& emit) const {
    if (top_rank < kPacked3None) {
      merge_long_as<3>(piece, emit);
    } else {
      merge_long_as<4>(piece, emit);
    }
  }

  static constexpr Rank kPacked3None = 0xFFFFFF;

  template <int W>
  struct PairRanks {
    std::vector<unsigned char> bytes;
    explicit PairRanks(std::size_t n) : bytes(n * W) {}
    Rank get(std::size_t i) const noexcept {
      const unsigned char* p = &bytes[i * W];
      Rank r = p[0] | Rank{p[1]} << 8 | Rank{p[2]} << 16;
      if constexpr (W == 4) {
        return r | Rank{p[3]} << 24;
      } else {
        return r == kPacked3None ? kNoRank : r;
      }
    }
    void set(std::size_t i, Rank r) noexcept {
      unsigned char* p = &bytes[i * W];
      for (int k = 0; k < W; ++k) p[k] = static_cast<unsigned char>(r >> (8 * k));
    }
  };

  template <int W, class Emit>
  void merge_long_as(std::string_view piece, Emit& emit) const {
    constexpr std::uint64_t kEmpty = UINT64_MAX;
    const auto n = static_cast<std::uint32_t>(piece.size());
    const std::size_t blocks = std::size_t{n} / 64 + 1;  // bit n marks the end
    std::vector<std::uint64_t> starts(blocks, ~std::uint64_t{0});
    starts.back() = (std::uint64_t{2} << (n % 64)) - 1;
    PairRanks<W> ranks(n);
    for (std::uint32_t i = 0; i < n; ++i) ranks.set(i, i + 1 < n ? rank_of(piece.substr(i, 2)) : kNoRank);

    // The next part's start after `pos` (n at the end); the part before
    // `pos` (kNoRank at the first).
    const auto next_start = [&](std::uint32_t pos) {
      std::size_t word = pos / 64;
      std::uint64_t m = starts[word] & ~((std::uint64_t{2} << (pos % 64)) - 1);
      while (m == 0) m = starts[++word];
      return static_cast<std::uint32_t>(word * 64 + static_cast<unsigned>(std::countr_zero(m)));
    };
    const auto prev_start = [&](std::uint32_t pos) {
      std::size_t word = pos / 64;
      std::uint64_t m = starts[word] & ((std::uint64_t{1} << (pos % 64)) - 1);
      while (m == 0) {
        if (word == 0) return kNoRank;
        m = starts[--word];
      }
      return static_cast<std::uint32_t>(word * 64 + 63 - static_cast<unsigned>(std::countl_zero(m)));
    };

    // tree[blocks + b] is block b's least key, tree[k] the lesser of its two
    // children's; tree[1] the least of all.
    std::vector<std::uint64_t> tree(2 * blocks, kEmpty);
    const auto block_min = [&](std::size_t b) {
      std::uint64_t least = kEmpty;
      for (std::uint64_t m = starts[b]; m != 0; m &= m - 1) {
        const std::size_t pos = b * 64 + static_cast<unsigned>(std::countr_zero(m));
        if (pos >= n) break;
        if (const Rank r = ranks.get(pos); r != kNoRank) least = std::min(least, std::uint64_t{r} << 32 | pos);
      }
      return least;
    };
    for (std::size_t b = 0; b < blocks; ++b) tree[blocks + b] = block_min(b);
    for (std::size_t k = blocks - 1; k >= 1; --k) tree[k] = std::min(tree[2 * k], tree[2 * k + 1]);
    const auto refresh = [&](std::size_t b) {
      std::size_t k = blocks + b;
      tree[k] = block_min(b);
      for (k /= 2; k >= 1; k /= 2) {
        const std::uint64_t least = std::min(tree[2 * k], tree[2 * k + 1]);
        if (tree[k] == least) break;
        tree[k] = least;
      }
    };

    // (With a single block, tree[1] is that block's leaf.)
    while (tree[1] != kEmpty) {
      const auto node = static_cast<std::uint32_t>(tree[1]);
      const std::uint32_t dropped = next_start(node);
      starts[dropped / 64] &= ~(std::uint64_t{1} << (dropped % 64));
      const std::uint32_t after = next_start(node);
      ranks.set(node, after == n ? kNoRank : rank_of(piece.substr(node, next_start(after) - node)));
      refresh(node / 64);
      if (dropped / 64 != node / 64) refresh(dropped / 64);
      if (const std::uint32_t before = prev_start(node); before != kNoRank) {
        ranks.set(before, rank_of(piece.substr(before, after - before)));
        refresh(before / 64);
      }
    }
    for (std::uint32_t node = 0; node < n; node = next_start(node)) emit(node, next_start(node));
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
  impl_->top_rank = std::max(impl_->top_rank, rank);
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
