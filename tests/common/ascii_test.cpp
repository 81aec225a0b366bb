/*
 * Checks the ASCII helpers: case-insensitive comparison and lowering that fold only A to Z, two
 * trims that differ in the white space they strip, hex digit values, and finding the first line
 * break.
 */
#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morlith {
namespace {

TEST(Ascii, CaseFoldingTouchesOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"CHUNKED", "chunked", true},
      {"gzip", "gzip ", false},
      {"", "", true},
      {"[", "{", false},          // '[' + 0x20 is '{': only A-Z fold
      {"\xC3\x89", "\xC3\xA9", false},  // no folding outside ASCII
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
  }
  // Lowering changes only A to Z; the two-byte character and the brackets pass through unchanged.
  EXPECT_EQ(to_ascii_lower("PlayWright-\xC3\x89[Z]"), "playwright-\xC3\x89[z]");
}

TEST(Ascii, TrimsTheRightWhiteSpace) {
  struct Case {
    std::string_view in, trimmed, ows;
  };
  // trim strips all ASCII white space from both ends. trim_ows strips only spaces and tabs, so it
  // keeps a trailing \r\n and a leading \v\f.
  const Case cases[] = {
      {" \tinfo\r\n", "info", "info\r\n"},
      {"\v\fa b\t", "a b", "\v\fa b"},
      {"   ", "", ""},
      {"", "", ""},
      {"x", "x", "x"},
      {"\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},  // no-break space is not ASCII white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.trimmed);
    EXPECT_EQ(trim_ows(c.in), c.ows);
  }
}

TEST(Ascii, HexDigits) {
  // The failing cases sit just outside each accepted range: '/' and ':' around 0 to 9, '@' and 'G'
  // around A to F, and '`' and 'g' around a to f.
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1},
                                        {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const auto& [c, want] : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(hex_value(c), want);
  }
}

TEST(Ascii, FindsTheFirstLineBreak) {
  constexpr auto npos = std::string_view::npos;
  struct LineBreakCase {
    std::string_view text;
    std::size_t from;
    std::size_t want;
  };
  // A break is the first \n or \r at or after `from`, and for \r\n the \r's position is returned.
  // A start at or past the end gives npos. Positions count bytes, so the two-byte character before
  // \n gives 2.
  const LineBreakCase cases[] = {
      {"", 0, npos},           {"abc", 0, npos},      {"a\nb", 0, 1},         {"a\r\nb", 0, 1},
      {"\rx", 0, 0},           {"ab\n", 0, 2},        {"a\nb\rc", 2, 3},      {"a\nb", 2, npos},
      {"a\nb", 3, npos},       {"a\nb", 9, npos},     {"\xC3\xA9\n", 0, 2},
  };
  for (const LineBreakCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.from));
    EXPECT_EQ(find_line_break(c.text, c.from), c.want);
  }
}

}  // namespace
}  // namespace morlith
