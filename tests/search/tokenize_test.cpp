#include "search/tokenize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlith::search {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, SplitsKeepsAndLowerCases) {
  struct Case {
    std::string_view text;
    Tokens want;
  };
  const Case cases[] = {
      {"Hello, W0rld! a_b x", {"hello", "w0rld"}},          // one-byte pieces drop; "_" separates
      {"ÉCOLE", {"école"}},                                  // full lower-casing of non-ASCII
      {"中", {"中"}},                                         // one three-byte character is enough
      {"é a 1 12", {"é", "12"}},                             // two bytes keep, one byte drops
      {"foo-bar_baz.qux", {"foo", "bar", "baz", "qux"}},
      {"x²y ⅣV ½", {"x²y", "ⅳv", "½"}},                      // No, Nl and their letters join words
      {"ΟΔΟΣ ΣΑ", {"οδος", "σα"}},                           // final sigma only at the end of a word
      {"İI", {"i̇i"}},                                       // one capital becomes two characters
      {"\xE2\x84\xAA" "elvin", {"kelvin"}},                  // Kelvin sign lowers to ASCII 'k'
      {"a\xFF" "bc", {"bc"}},                                // invalid bytes separate
      {"repeat repeat", {"repeat", "repeat"}},
      {"", {}},
      {"!!  ,,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize(c.text), c.want);
  }
}

TEST(Tokenize, FileNameTermsCountThreeTimes) {
  EXPECT_EQ(weighted_filename_terms("Q3 report.md"),
            (Tokens{"q3", "q3", "q3", "report", "report", "report", "md", "md", "md"}));
  EXPECT_EQ(weighted_filename_terms("a.c"), Tokens{});
}

TEST(Tokenize, FullLowerCaseOfAText) {
  EXPECT_EQ(to_lower_full("ABC Straße ΣΑΣ"), "abc straße σας");
  EXPECT_EQ(to_lower_full("\xE2\x84\xAA"), "k");
}

}  // namespace
}  // namespace morlith::search
