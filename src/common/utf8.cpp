#include "common/utf8.hpp"

namespace morlith {
namespace {

// Length of the maximal prefix at p that could start a valid sequence, and
// whether the sequence is complete.
std::size_t sequence_prefix(const unsigned char* p, std::size_t avail, bool& complete) noexcept {
  const unsigned char c = p[0];
  complete = false;
  if (c < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < need && i < avail; ++i) {
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  complete = i == need;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    bool complete;
    const std::size_t n = sequence_prefix(p, static_cast<std::size_t>(end - p), complete);
    if (!complete) return false;
    p += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    bool complete;
    const std::size_t n = sequence_prefix(p, static_cast<std::size_t>(end - p), complete);
    if (complete) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else {
      out += "\xEF\xBF\xBD";
    }
    p += n;
  }
  return out;
}

}  // namespace morlith
