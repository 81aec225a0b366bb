/*
 * Checks two helpers for upstream calls: join_base leaves a base URL with exactly one trailing
 * slash, and upstream_headers builds the request header list.
 */
#include "responses/route.hpp"

#include <gtest/gtest.h>

namespace morlith::responses {
namespace {

TEST(JoinBase, EnsuresOneTrailingSlash) {
  EXPECT_EQ(join_base("http://h/v1"), "http://h/v1/");
  EXPECT_EQ(join_base("http://h/"), "http://h/");
  EXPECT_EQ(join_base(""), "/");
}

TEST(UpstreamHeaders, BearerOnlyWithAKeyAndNeverWithALineBreak) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(upstream_headers("", false), Headers{});
  EXPECT_EQ(upstream_headers("k", true),
            (Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}}));
  // A CR or LF anywhere in the key gives no header list at all, whichever flag is passed.
  EXPECT_FALSE(upstream_headers("k\r\nX-Evil: 1", true).has_value());
  EXPECT_FALSE(upstream_headers("k\n", false).has_value());
}

}  // namespace
}  // namespace morlith::responses
