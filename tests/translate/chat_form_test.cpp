/*
 * Tests two functions. `item_fingerprint()` gives an optional 64-bit hash of what the model reads
 * from a Responses input item, and nothing for item types with no chat form. `carried_item()`
 * gives an optional mark holding an item's id, a kind, a call id and that same fingerprint, or
 * nothing when the item cannot be marked. `json_of` turns each case's text into a JSON value
 * first.
 */
#include "translate/chat_form.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "support/json_text.hpp"

namespace morlith::translate {
namespace {

using testing::json_of;

// Two items reach the model alike exactly when their fingerprints agree: a
// client's copy with harmless differences is the same item, any change of
// what the model reads is another.
TEST(ItemFingerprint, SameForACopySentBackOtherForAChange) {
  // Each case pairs two items with whether their fingerprints must be equal.
  struct Case {
    std::string_view name;
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // A string content equals a single input_text part with the same text, and status, id, type,
  // member order, annotations and null logprobs do not count. Call arguments count by parsed
  // value, so spacing and key order do not matter. `success: false` on an output does count. A
  // text and a reasoning with the same words differ.
  const Case cases[] = {
      {"a text and its parts, status and member order",
       R"({"id":"m","role":"user","content":"hi"})",
       R"({"status":"completed","content":[{"type":"input_text","text":"hi"}],"type":"message","role":"user","id":"m"})",
       true},
      {"an answer's text with annotations and null members",
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"4"}]})",
       R"({"type":"message","role":"assistant","status":null,"content":[{"type":"output_text","text":"4","annotations":[],"logprobs":null}]})",
       true},
      {"developer is system", R"({"role":"developer","content":"rules"})", R"({"role":"system","content":"rules"})",
       true},
      {"an edited text", R"({"role":"user","content":"2+2?"})", R"({"role":"user","content":"3+3?"})", false},
      {"another role", R"({"role":"user","content":"hi"})", R"({"role":"assistant","content":"hi"})", false},
      {"call arguments spelt otherwise",
       R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1,\"b\":[2]}"})",
       R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{ \"b\": [2], \"a\": 1 }","status":"completed","id":"fc_c1"})",
       true},
      {"call arguments changed", R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}"})",
       R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":2}"})", false},
      {"another call id", R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"})",
       R"({"type":"function_call","call_id":"c2","name":"f","arguments":"{}"})", false},
      {"another function", R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"})",
       R"({"type":"function_call","call_id":"c1","name":"g","arguments":"{}"})", false},
      {"an output and its status",
       R"({"type":"function_call_output","call_id":"c1","output":"42"})",
       R"({"type":"function_call_output","call_id":"c1","output":"42","status":"completed","id":"x"})", true},
      {"an output changed", R"({"type":"function_call_output","call_id":"c1","output":"42"})",
       R"({"type":"function_call_output","call_id":"c1","output":"43"})", false},
      {"an output that failed", R"({"type":"function_call_output","call_id":"c1","output":"42"})",
       R"({"type":"function_call_output","call_id":"c1","output":"42","success":false})", false},
      {"an output for another call", R"({"type":"function_call_output","call_id":"c1","output":"42"})",
       R"({"type":"function_call_output","call_id":"c2","output":"42"})", false},
      {"reasoning as summary or content",
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"r"}]})",
       R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"r"}],"summary":[]})", true},
      {"reasoning changed", R"({"type":"reasoning","summary":[{"type":"summary_text","text":"r"}]})",
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]})", false},
      {"a text and a reasoning of one text", R"({"role":"assistant","content":"r"})",
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"r"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint64_t> a = item_fingerprint(json_of(c.a));
    const std::optional<std::uint64_t> b = item_fingerprint(json_of(c.b));
    // ASSERT, so that both optionals are checked before being dereferenced.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
  }
  // Items with no chat form have none.
  for (std::string_view item : {R"({"type":"web_search_call","id":"ws_1"})", R"({"type":"compaction","id":"c"})",
                                R"({"type":"mystery","id":"x"})"}) {
    SCOPED_TRACE(item);
    EXPECT_FALSE(item_fingerprint(json_of(item)).has_value());
  }
}

// An item with no "type" is marked as a message. `function_call` and `computer_call` are both
// `kCall` and carry their call id, while `mcp_tool_call_output` is `kToolOutput` with an empty
// call id. There is no mark without a string id, or for a type with no chat form.
TEST(CarriedItem, TheMarkOfAnItemNamesItsKindAndCall) {
  struct Case {
    std::string_view item;
    std::optional<CarriedItem::Kind> kind;  // nullopt: no mark
    std::string_view call_id;
  };
  const Case cases[] = {
      {R"({"id":"m","role":"user","content":"hi"})", CarriedItem::Kind::kMessage, ""},
      {R"({"id":"r","type":"reasoning","summary":[]})", CarriedItem::Kind::kReasoning, ""},
      {R"({"id":"fc","type":"function_call","call_id":"c1","name":"f"})", CarriedItem::Kind::kCall, "c1"},
      {R"({"id":"cc","type":"computer_call","call_id":"c2","action":{"type":"screenshot"}})", CarriedItem::Kind::kCall,
       "c2"},
      {R"({"id":"o","type":"mcp_tool_call_output","call_id":"c3","output":"x"})", CarriedItem::Kind::kToolOutput, ""},
      {R"({"role":"user","content":"no id"})", std::nullopt, ""},
      {R"({"id":5,"role":"user","content":"an id that is no text"})", std::nullopt, ""},
      {R"({"id":"ws","type":"web_search_call"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const json::Value item = json_of(c.item);
    const std::optional<CarriedItem> mark = carried_item(item);
    // Presence must match the expectation; the fields are checked only when a mark exists.
    ASSERT_EQ(mark.has_value(), c.kind.has_value());
    if (!mark) continue;
    // The mark keeps the item's own "id" value, and its fingerprint must equal
    // `item_fingerprint()` of the same item.
    EXPECT_EQ(mark->id, item["id"]);
    EXPECT_EQ(mark->kind, *c.kind);
    EXPECT_EQ(mark->call_id, c.call_id);
    EXPECT_EQ(mark->fingerprint, item_fingerprint(item));
  }
}

}  // namespace
}  // namespace morlith::translate
