#include "common/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace morlith {
namespace {

bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Ids, UuidHexIsARandomVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string hex = uuid_v4_hex();
    ASSERT_EQ(hex.size(), 32u) << hex;
    ASSERT_TRUE(is_lower_hex(hex)) << hex;
    EXPECT_EQ(hex[12], '4') << hex;  // version nibble
    EXPECT_NE(std::string_view("89ab").find(hex[16]), std::string_view::npos) << hex;  // variant
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, NewIdIsPrefixAndHex) {
  for (std::string_view prefix : {"resp_", "msg_", "", "vsfb_"}) {
    SCOPED_TRACE(prefix);
    const std::string id = new_id(prefix);
    ASSERT_EQ(id.size(), prefix.size() + 32);
    EXPECT_EQ(id.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(is_lower_hex(std::string_view(id).substr(prefix.size())));
  }
}

}  // namespace
}  // namespace morlith
