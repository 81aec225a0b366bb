// File: common/utf8.hpp
//
// UTF-8 checks for text that comes from outside:
//   is_valid_utf8("caf\xC3\xA9")  -> true
//   lossy_utf8("a\xFF" "b")       -> "a\uFFFD" "b" (each maximal bad
//                                    subsequence becomes one U+FFFD)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morlith {

// utf8_sequence_at()
//
// At byte `i` of `s` (i < s.size()): the length of the longest prefix that
// can begin a valid UTF-8 sequence (at least 1), with `complete` set when
// that prefix is a whole character. An invalid lead byte gives 1, not
// complete; a truncated sequence gives the bytes it has.
inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i, bool& complete) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t avail = s.size() - i;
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
  std::size_t n = 1;
  for (; n < need && n < avail; ++n) {
    const unsigned char b = p[n];
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  complete = n == need;
  return n;
}

// append_utf8(): appends the UTF-8 bytes of the code point `cp`
// (cp <= 0x10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

// utf8_prefix()
//
// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a character: a cut that would split a multi-byte sequence steps
// back to its lead byte. The view points into `s`.
//
// Example:
//   utf8_prefix("a\xC3\xA9", 2)  // == "a"
[[nodiscard]] std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept;

[[nodiscard]] std::string lossy_utf8(std::string_view s);

// trim_unicode_whitespace()
//
// Returns `text` without leading and trailing Unicode white space (the
// White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). The view points
// into `text`. Bytes that are not valid UTF-8 are never white space.
//
// Example:
//   trim_unicode_whitespace("\u3000 a b\n")  // == "a b"
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// find_unicode_whitespace()
//
// The byte position of the first Unicode white-space character (as above)
// in `text`, or text.size() when there is none.
//
// Example:
//   find_unicode_whitespace("node\u3000x.js")  // == 4
[[nodiscard]] std::size_t find_unicode_whitespace(std::string_view text) noexcept;

}  // namespace morlith
