#include "common/utf8.hpp"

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
    SCOPED_TRACE(c.repaired);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(lossy_utf8(c.in), c.repaired);
  }
}

}  // namespace
}  // namespace morlith
