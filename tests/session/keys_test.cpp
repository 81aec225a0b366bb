/*
 * Tests that turn_key hashes a message's string content followed by its string tool-call ids in
 * sorted order, and that content_key hashes the text alone. The static keys of SessionStore must
 * give the same values as the free functions.
 */
#include "session/keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/siphash.hpp"
#include "session/session_store.hpp"

namespace morlith {
namespace {

// A discarded value as id leaves the "id" field out of the call altogether.
json::Value call(json::Value id) {
  json::Value c = json::Value::object();
  if (!id.is_discarded()) c["id"] = std::move(id);
  c["type"] = "function";
  c["function"] = {{"name", "f"}, {"arguments", "{}"}};
  return c;
}

ChatMessage message(std::optional<json::Value> content,
                    std::optional<std::vector<json::Value>> calls = std::nullopt) {
  ChatMessage m;
  m.role = "assistant";
  m.content = std::move(content);
  m.tool_calls = std::move(calls);
  return m;
}

TEST(SessionKeys, ContentAndTurnKeys) {
  const json::Value no_id(json::Value::value_t::discarded);
  struct Case {
    const char* name;
    ChatMessage message;
    uint64_t want;
  };
  // List content keys like no content, the order of calls does not change the key, and entries
  // without a string id add nothing. An empty call list keys like the text alone.
  const Case cases[] = {
      {"text abc, no tool calls", message(json::Value("abc")), 0xef09e0f4895a251dULL},
      {"no content at all", message(std::nullopt), 0x30406ea523c53defULL},
      {"list content hashes as the empty text",
       message(json::Value::array({json::Value{{"type", "text"}, {"text", "abc"}}})), 0x30406ea523c53defULL},
      {"text abc, ids a then b", message(json::Value("abc"), std::vector{call("a"), call("b")}),
       0x4f28a1c1b14bf5f6ULL},
      {"text abc, ids b then a", message(json::Value("abc"), std::vector{call("b"), call("a")}),
       0x4f28a1c1b14bf5f6ULL},
      {"calls without string ids are skipped",
       message(json::Value("abc"),
               std::vector{call(no_id), call("b"), call(json::Value(7)), call("a"), json::Value("x")}),
       0x4f28a1c1b14bf5f6ULL},
      {"an empty call list keys like the text", message(json::Value("abc"), std::vector<json::Value>{}),
       0xef09e0f4895a251dULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turn_key(c.message), c.want);
    EXPECT_EQ(SessionStore::turn_key(c.message), c.want);
  }
  EXPECT_EQ(content_key("abc"), 0xef09e0f4895a251dULL);
  EXPECT_EQ(SessionStore::content_key(""), 0x30406ea523c53defULL);
}

TEST(SessionKeys, IdsSortBytewiseWithPrefixesFirst) {
  // "a" < "ab" < "b" < "\xc3" (a byte above 0x7f sorts last, unsigned).
  const ChatMessage shuffled =
      message(json::Value("t"), std::vector{call("\xc3\xa9"), call("b"), call("ab"), call("a")});
  // The expected key is built by hand: the text first, then the ids in ascending unsigned byte
  // order.
  SipHasher13 h;
  h.write_str("t");
  for (const char* id : {"a", "ab", "b", "\xc3\xa9"}) h.write_str(id);
  EXPECT_EQ(turn_key(shuffled), h.finish());
  // tool_call_ids keeps the message's order; only the key sorts them.
  EXPECT_EQ(tool_call_ids(shuffled), (std::vector<std::string>{"\xc3\xa9", "b", "ab", "a"}));
}

}  // namespace
}  // namespace morlith
