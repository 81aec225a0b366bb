/*
 * response_input_items and conversation_id_from_request are tested on requests parsed by req. A
 * plain-text input becomes one user message with a fresh random id. In a list input, any object or
 * null without an id gets one, and the tool-output types get a default status, plus a null output
 * when they have a call_id. The ids made for one list share a random 32-digit stem that no other
 * list uses. A conversation id is taken as given, made fresh, or left absent, depending on the
 * JSON type of the field.
 */
#include "responses/request_items.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "responses/request_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/json_text.hpp"

namespace morlith::responses {
namespace {

// True when `id` is `prefix` followed by 32 lower-case hex digits.
bool is_random_id(std::string_view id, std::string_view prefix) {
  // The length check comes first, so the prefix test and the hex scan see only ids of the exact
  // size.
  if (id.size() != prefix.size() + 32 || !id.starts_with(prefix)) return false;
  id.remove_prefix(prefix.size());
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Running on the same input twice must give two different ids, so the ids are made at each call,
// not derived from the content.
TEST(ResponseInputItems, PlainTextBecomesOneMessageWithAFreshId) {
  const ResponsesRequest r = req(R"({"model":"m","input":"hello"})");
  auto a = response_input_items(r.input);
  auto b = response_input_items(r.input);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  const std::string id = a[0]["id"];
  EXPECT_TRUE(is_random_id(id, "item_")) << id;
  EXPECT_NE(a[0]["id"], b[0]["id"]);
  // With the random id removed, the rest of the message can be compared as exact text.
  a[0].erase("id");
  EXPECT_EQ(json::to_string(a[0]),
            R"({"content":[{"text":"hello","type":"input_text"}],"role":"user","type":"message"})");
}

TEST(ResponseInputItems, ListItemsGetIdsOfTheirOwnAndToolOutputDefaults) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
  };
  // The number after the stem is the element's position in the list; a non-object element such as
  // a string or a number is left as it is, and an explicit null id is kept rather than replaced.
  const Case cases[] = {
      {"message without id, output with id",
       R"([{"type":"message","role":"user","content":"hi"},{"type":"function_call_output","id":"x","call_id":"c"}])",
       R"([{"content":"hi","id":"item_S_0","role":"user","type":"message"},)"
       R"({"call_id":"c","id":"x","output":null,"status":"completed","type":"function_call_output"}])"},
      {"position counts every element",
       R"([{"id":"a"},"text",{"type":"reasoning"}])",
       R"([{"id":"a"},"text",{"id":"item_S_2","type":"reasoning"}])"},
      {"null element", R"([null,7,[1]])", R"([{"id":"item_S_0"},7,[1]])"},
      {"existing status and output kept",
       R"([{"type":"mcp_tool_call_output","call_id":"c","status":"failed","output":"o"}])",
       R"([{"call_id":"c","id":"item_S_0","output":"o","status":"failed","type":"mcp_tool_call_output"}])"},
      {"no call_id, no output added", R"([{"type":"computer_call_output"}])",
       R"([{"id":"item_S_0","status":"completed","type":"computer_call_output"}])"},
      {"each tool-output type",
       R"([{"type":"custom_tool_call_output","call_id":"1"},{"type":"tool_search_output","call_id":"2"}])",
       R"([{"call_id":"1","id":"item_S_0","output":null,"status":"completed","type":"custom_tool_call_output"},)"
       R"({"call_id":"2","id":"item_S_1","output":null,"status":"completed","type":"tool_search_output"}])"},
      {"other types untouched", R"([{"type":"function_call","call_id":"c","id":null}])",
       R"([{"call_id":"c","id":null,"type":"function_call"}])"},
      {"empty list", "[]", "[]"},
  };
  // The ids made for one list share a random stem ("S" in the table); no
  // other list has it.
  std::set<std::string> stems;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponsesRequest r = req(std::string(R"({"model":"m","input":)") + std::string(c.input) + "}");
    json::Value got = json::Value::array();
    for (auto& item : response_input_items(r.input)) got.push_back(std::move(item));
    std::string text = json::to_string(got);
    // Only the first generated id is located; its 32 characters after "item_" are the stem, for
    // example "item_<32 hex>_0" turns into "item_S_0".
    const auto at = text.find("\"item_");
    if (at != std::string::npos) {
      const std::string stem = text.substr(at + 6, 32);
      EXPECT_TRUE(is_random_id("item_" + stem, "item_")) << text;
      // The set spans all cases, so a stem used again by a later list fails the test.
      EXPECT_TRUE(stems.insert(stem).second) << stem;
      // Every copy of the stem is rewritten to "S", so the expected tables can be written as fixed
      // text.
      for (auto pos = text.find(stem); pos != std::string::npos; pos = text.find(stem)) text.replace(pos, 32, "S");
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(ConversationIdFromRequest, Cases) {
  struct Case {
    std::string_view conversation;  // JSON text, or "" for absent
    std::string_view want;          // "<none>", "<fresh>" or the id
  };
  // A string id is used as given, and an object with a string id uses that id. An object whose id
  // is empty, not a string, or missing gets a fresh id. Null, an empty string, numbers and arrays
  // give no id.
  const Case cases[] = {
      {"", "<none>"},
      {"null", "<none>"},
      {R"("conv_a")", "conv_a"},
      {R"("")", "<none>"},
      {"5", "<none>"},
      {"[]", "<none>"},
      {R"({"id":"conv_b"})", "conv_b"},
      {R"({"id":""})", "<fresh>"},
      {R"({"id":3})", "<fresh>"},
      {"{}", "<fresh>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    std::string body = R"({"model":"m")";
    if (!c.conversation.empty()) body += std::string(R"(,"conversation":)") + std::string(c.conversation);
    body += "}";
    const ResponsesRequest r = req(body);
    // Called twice, so a fresh id must differ between calls while a given id stays the same.
    auto first = conversation_id_from_request(r);
    auto second = conversation_id_from_request(r);
    if (c.want == "<none>") {
      EXPECT_FALSE(first.has_value());
    } else if (c.want == "<fresh>") {
      ASSERT_TRUE(first && second);
      EXPECT_TRUE(is_random_id(*first, "conv_")) << *first;
      EXPECT_NE(*first, *second);
    } else {
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(*first, c.want);
    }
  }
}

}  // namespace
}  // namespace morlith::responses
