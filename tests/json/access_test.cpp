/*
 * Checks the helpers that look up members of a JSON value without throwing: each returns a pointer
 * to the member or nullptr, so a missing key and a value that is not an object both end in
 * nullptr. The `_or` forms turn that nullptr into a fallback string. The pointer-taking overloads
 * accept nullptr and return nullptr, which lets lookups chain, each step passing on the previous
 * result.
 */
#include "json/access.hpp"

#include <gtest/gtest.h>

#include "json/value.hpp"

namespace morlith::json {
namespace {

TEST(JsonAccess, MembersOfAnyShape) {
  const Value item = {{"type", "mcp_call"}, {"name", 7}, {"server_url", "u"}, {"arguments", {{"a", 1}}}};
  const Value shapes[] = {Value(), Value::array({1, 2}), Value("type"), Value(3)};

  ASSERT_NE(member(item, "arguments"), nullptr);
  EXPECT_EQ(*member(item, "arguments"), (Value{{"a", 1}}));
  EXPECT_EQ(member(item, "missing"), nullptr);
  ASSERT_NE(string_member(item, "type"), nullptr);
  EXPECT_EQ(*string_member(item, "type"), "mcp_call");
  EXPECT_EQ(string_member(item, "name"), nullptr);  // not a string
  EXPECT_EQ(string_member_or(item, "name", "unknown"), "unknown");
  EXPECT_EQ(string_member_or(item, "type", "unknown"), "mcp_call");
  // first_member tries the keys in the order given and returns the first one present: here
  // `server_label` is absent, so it lands on `server_url`.
  EXPECT_EQ(first_member(item, {"server_label", "server_url", "server"}), member(item, "server_url"));
  EXPECT_EQ(first_member(item, {"tool", "name"}), member(item, "name"));  // whatever it holds
  EXPECT_EQ(first_member(item, {"x", "y"}), nullptr);
  // The fallback wins because `name` holds 7, not a string, even though the member exists.
  EXPECT_EQ(string_or(first_member(item, {"name"}), "fallback"), "fallback");
  EXPECT_EQ(string_or(member(item, "type"), "fallback"), "mcp_call");
  EXPECT_EQ(string_or(nullptr, "fallback"), "fallback");
  for (const Value& v : shapes) {
    SCOPED_TRACE(v.type_name());
    EXPECT_EQ(member(v, "type"), nullptr);
    EXPECT_EQ(string_member(v, "type"), nullptr);
    EXPECT_EQ(first_member(v, {"type"}), nullptr);
    EXPECT_EQ(string_member_or(v, "type", "f"), "f");
  }
}

TEST(JsonAccess, LookupsChainThroughMissingMembers) {
  const Value call = {{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", 3}}}};
  const Value* function = member(&call, "function");
  ASSERT_NE(function, nullptr);
  ASSERT_NE(string_member(function, "name"), nullptr);
  EXPECT_EQ(*string_member(function, "name"), "f");
  EXPECT_EQ(string_member(function, "arguments"), nullptr);  // not a string
  const Value* absent = member(&call, "missing");
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(member(absent, "name"), nullptr);
  EXPECT_EQ(string_member(absent, "name"), nullptr);
  EXPECT_EQ(string_member(member(&call, "id"), "name"), nullptr);  // a string has no members
}

}  // namespace
}  // namespace morlith::json
