// File: tui/text_width.hpp
//
// Display widths of text on a terminal, by the Unicode East Asian Width
// rules: wide and fullwidth characters (CJK among them) take two columns,
// combining marks, format and control characters none, all others one.
//
// Example:
//   display_width("服务端口")            -> 8
//   pad_display_width("端口", 6)         -> "端口  "
//   pad_display_width("abcdef", 3)       -> "abcdef"   (never cut)
//   decode_utf8("a\xFF")                 -> U"a\uFFFD"
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morlith::tui {

// char_width()
//
// The columns one character takes: 0, 1 or 2.
[[nodiscard]] int char_width(char32_t c);

// display_width()
//
// The columns `text` (UTF-8) takes: the sum of its characters' widths; a
// byte that is not valid UTF-8 counts as U+FFFD (one column).
[[nodiscard]] std::size_t display_width(std::string_view text);

// pad_display_width()
//
// `text` followed by as many spaces as its display width falls short of
// `width`; a text as wide as `width` or wider comes back unchanged.
[[nodiscard]] std::string pad_display_width(std::string_view text, std::size_t width);

// decode_utf8()
//
// The characters of `text`; each maximal invalid subsequence becomes one
// U+FFFD.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);

// encode_utf8()
//
// The UTF-8 bytes of `text`.
[[nodiscard]] std::string encode_utf8(std::u32string_view text);

}  // namespace morlith::tui
