#include "session/issued_ids.hpp"

#include <array>

#include "common/siphash.hpp"

namespace morlith {
namespace {

constexpr std::size_t kWords = IssuedIds::kBits / 64;

// The bits an id sets: double hashing over one 64-bit hash, the step made
// from its other half and odd, so that the probes never repeat.
std::array<std::size_t, IssuedIds::kProbes> probes_of(std::string_view id) {
  const std::uint64_t h = siphash13_str(id);
  const std::uint64_t step = ((h >> 32) | (h << 32)) * 0x9e3779b97f4a7c15ULL | 1;
  std::array<std::size_t, IssuedIds::kProbes> bits{};
  for (unsigned i = 0; i < IssuedIds::kProbes; ++i) {
    bits[i] = static_cast<std::size_t>((h + i * step) & (IssuedIds::kBits - 1));
  }
  return bits;
}

bool all_set(const std::uint64_t* words, const std::array<std::size_t, IssuedIds::kProbes>& bits) {
  for (std::size_t bit : bits) {
    if ((words[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
  }
  return true;
}

}  // namespace

bool IssuedIds::issue(std::string_view id) {
  if (id.empty()) return false;
  const auto bits = probes_of(id);
  std::lock_guard lock(mu_);
  if (!words_) words_ = std::make_unique<std::uint64_t[]>(kWords);  // zeroed
  if (all_set(words_.get(), bits)) return false;
  for (std::size_t bit : bits) words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  return true;
}

bool IssuedIds::issued(std::string_view id) const {
  if (id.empty()) return false;
  const auto bits = probes_of(id);
  std::lock_guard lock(mu_);
  return words_ && all_set(words_.get(), bits);
}

}  // namespace morlith
