/*
 * Covers the text helpers: validity checks and lossy repair, trimming and finding Unicode
 * White_Space, cutting a byte prefix without splitting a character, and utf8_valid_prefix. That
 * last helper reports how far a text is valid and whether what follows is an unfinished character
 * or a bad run. Bytes that are not valid UTF-8 are never taken as white space, so trimming stops
 * at them.
 */
#include "common/utf8.hpp"
#include "common/utf8_prefix.hpp"

#include <gtest/gtest.h>

namespace morlith {
namespace {

TEST(Utf8, ValidityAndLossyRepair) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view repaired;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", false, "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The trace prints the expected text.
    SCOPED_TRACE(c.repaired);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(lossy_utf8(c.in), c.repaired);
  }
}

TEST(Utf8, TrimAndFindUnicodeWhitespace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n\v\f\ra b\r\n", "a b"},
      {"\u00a0\u3000a\u00a0b\u2028\u2029\u0085", "a\u00a0b"},
      {"\u1680\u2000\u2005\u200a\u202f\u205fx", "x"},
      // not White_Space: zero-width space, Mongolian vowel separator, U+001C
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\u180ex", "\u180ex"},
      {"x\x1c", "x\x1c"},
      // bytes that are not UTF-8 are kept
      {"\xC2 x \x85", "\xC2 x \x85"},
      {" \xE2\x80 ", "\xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out);
  }
  // Results are byte offsets: "node" is four bytes, so the wide space after it is found at 4.
  EXPECT_EQ(find_unicode_whitespace("node\u3000x.js"), 4u);
  EXPECT_EQ(find_unicode_whitespace("python3 bridge.py"), 7u);
  // With no white space the result is the text's byte length: 3 for the leading character plus 4
  // for "word".
  EXPECT_EQ(find_unicode_whitespace("\u200bword"), 7u);  // not white space: the whole text
  EXPECT_EQ(find_unicode_whitespace("\u00a0"), 0u);
}

TEST(Utf8, PrefixStopsBeforeASplitCharacter) {
  const std::string text = std::string(119, 'a') + "\xC3\xA9" + "tail";
  // The two bytes after the 119 letters form one character. A 120-byte limit would cut it, so only
  // the letters come back, while 121 keeps it whole.
  EXPECT_EQ(utf8_prefix(text, 120), std::string(119, 'a'));
  EXPECT_EQ(utf8_prefix(text, 121), std::string(119, 'a') + "\xC3\xA9");
  // A limit of 2 falls inside a three-byte character, so nothing is kept.
  EXPECT_EQ(utf8_prefix("\xE2\x82\xAC", 2), "");
  EXPECT_EQ(utf8_prefix("short", 120), "short");
}

TEST(Utf8, ValidPrefixTellsAnUnfinishedTailFromABadSequence) {
  struct Case {
    std::string_view in;
    std::size_t valid;
    bool truncated_tail;
    std::size_t bad_length;
  };
  // valid counts the bytes of the good prefix. truncated_tail is set only when the rest could
  // still become a character with more input. Otherwise bad_length gives how many bytes after the
  // prefix form the broken run, for example two for the pair before "(".
  const Case cases[] = {
      {"", 0, false, 0},
      {"caf\xC3\xA9", 5, false, 0},
      {"ab\xE2\x82", 2, true, 0},  // waits for the third byte
      {"ab\xF0\x9F\x98", 2, true, 0},
      {"ab\xC3", 2, true, 0},
      {"ab\xE2(x", 2, false, 1},  // broken at its second byte
      {"ab\xF0\x9F(", 2, false, 2},
      {"ab\xFF", 2, false, 1},  // never a lead byte, even at the end
      {"ab\xC0", 2, false, 1},
      {"\xED\xA0\x80", 0, false, 1},  // a surrogate
      {"x\xF4\x90\x80\x80", 1, false, 1},  // past U+10FFFF
      {"\x80", 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    const Utf8Prefix p = utf8_valid_prefix(c.in);
    EXPECT_EQ(p.valid, c.valid);
    EXPECT_EQ(p.truncated_tail, c.truncated_tail);
    EXPECT_EQ(p.bad_length, c.bad_length);
  }
}

}  // namespace
}  // namespace morlith
