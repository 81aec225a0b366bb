// File: common/ascii.hpp
//
// ASCII text helpers for protocol words (header names, media types, level
// names, hex digits), where case and white space follow ASCII only:
//   iequals("Content-Type", "content-type")  -> true
//   trim(" \tinfo\r\n")                       -> "info"
//   trim_ows(" gzip ")                       -> "gzip"
//   hex_value('b')                           -> 11
//   find_line_break("a\r\nb")                 -> 1
// For Unicode white space see common/utf8.hpp (trim_unicode_whitespace).
#pragma once

#include <string>
#include <string_view>

namespace morlith {

// ascii_lower(): `c` with A-Z mapped to a-z; every other byte unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// to_ascii_lower(): a copy of `text` with A-Z mapped to a-z.
[[nodiscard]] std::string to_ascii_lower(std::string_view text);

// iequals()
//
// True when `a` and `b` are equal ignoring ASCII case. Bytes outside A-Z and
// a-z must match exactly.
//
// Example:
//   iequals("Bearer", "bEARER")  // == true
//   iequals("\xC3\x89", "\xC3\xA9")  // == false
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;

// trim()
//
// `s` without leading and trailing ASCII white space (space, tab, LF, VT, FF,
// CR). The view points into `s`.
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;

// trim_ows()
//
// `s` without leading and trailing spaces and tabs, HTTP's optional white
// space. The view points into `s`.
[[nodiscard]] std::string_view trim_ows(std::string_view s) noexcept;

// find_line_break()
//
// The position of the first CR or LF in `text` at or after `from`, or npos.
// One pass over the bytes, where string_view's find_first_of("\r\n") looks
// each byte up in the set with a call of its own (the event-stream paths
// scan every byte they forward).
[[nodiscard]] std::size_t find_line_break(std::string_view text, std::size_t from = 0) noexcept;

// hex_value(): the value of the hex digit `c` (0-9, a-f, A-F), or -1.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace morlith
