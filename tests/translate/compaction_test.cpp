/*
 * Tests the pair of functions that packs conversation items into one compaction item and unpacks
 * it. compaction_item turns a list of items into an item with a fresh cmp_ id and
 * encrypted_content. expand_compaction_items edits a vector in place, replacing each compaction
 * item with the items it carries and dropping earlier items it already carries. The tests check
 * which neighbouring items survive expansion, that unreadable content returns an error naming the
 * item's id and index and leaves the vector untouched, and the members of a new item.
 */
#include "translate/compaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "json/writer.hpp"
#include "support/json_text.hpp"

namespace morlith::translate {
namespace {

using testing::json_of;

// Parses a JSON array text and copies its elements into the vector form that
// expand_compaction_items edits in place.
std::vector<json::Value> item_list(std::string_view json_array) {
  const json::Value v = json_of(json_array);
  return std::vector<json::Value>(v.begin(), v.end());
}

// Each item as its id, or "text:<content>" for one without an id.
std::vector<std::string> labels(const std::vector<json::Value>& items) {
  std::vector<std::string> out;
  for (const json::Value& item : items) {
    // Items without an id, such as id-less user messages, are told apart by their content text,
    // which falls back to an empty text when the item has no content.
    out.push_back(item.contains("id") ? item["id"].get<std::string>() : "text:" + item.value("content", ""));
  }
  return out;
}

// A compaction item with the given encrypted content.
json::Value with_content(std::string content) {
  // Only the content varies between the failure cases; the fixed id cmp_x is what each case
  // expects back in the error.
  return {{"encrypted_content", std::move(content)}, {"id", "cmp_x"}, {"type", "compaction"}};
}

// A compacted conversation, sent back as its output lists it (the user's
// messages, then the compaction item) or otherwise: what the compaction
// item carries takes its place once, and the items before it that it
// carries are not sent twice.
TEST(CompactionItems, ExpandInPlaceAndDropWhatTheyCarryFromBeforeThem) {
  // One turn of every item kind: a user message, reasoning, a call, its output, a second user
  // message with string content, and an assistant answer.
  const std::vector<json::Value> carried = item_list(
      R"([{"id":"u1","type":"message","role":"user","content":[{"type":"input_text","text":"first"}]},)"
      R"({"id":"r1","type":"reasoning","summary":[{"type":"summary_text","text":"why"}]},)"
      R"({"id":"fc1","type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
      R"({"id":"fo1","type":"function_call_output","call_id":"c1","output":"42"},)"
      R"({"id":"u2","type":"message","role":"user","content":"second"},)"
      R"({"id":"a2","type":"message","role":"assistant","content":[{"type":"output_text","text":"two"}]}])");
  const json::Value compaction = compaction_item(carried);
  const std::string u1 = R"({"id":"u1","type":"message","role":"user","content":[{"type":"input_text","text":"first"}]})";
  // Differs from the carried u2 by its status member, yet the first case still expects it dropped
  // as one the compaction carries.
  const std::string u2 = R"({"id":"u2","type":"message","role":"user","status":"completed","content":"second"})";
  // A message after the compaction, with no type, which no compaction built here carries except
  // c2.
  const std::string u3 = R"({"id":"u3","role":"user","content":"third"})";
  const std::string c = json::to_string(compaction);
  // The labels expansion of c produces, in carried order.
  const std::vector<std::string> whole = {"u1", "r1", "fc1", "fo1", "u2", "a2"};
  // The conversation compacted again after one more message.
  std::vector<json::Value> longer = item_list("[" + c + "," + u3 + "]");
  ASSERT_TRUE(expand_compaction_items(longer).has_value());
  const std::string c2 = json::to_string(compaction_item(longer));
  // Builds an expected label list: the labels kept before the compaction, the six carried ids,
  // then the labels after it.
  auto then = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), whole.begin(), whole.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  struct Case {
    std::string_view name;
    std::string input;
    std::vector<std::string> want;
  };
  // In the id-less case the carried u1 and u2 each absorb one earlier message with the same text
  // (the list form of "second" included), so one of the two "first" messages and "other" stay. In
  // the c2 case, c2 carries u3 and everything c carried, so the earlier c, u1 and u3 all go and
  // one copy of each item remains.
  const std::vector<Case> cases = {
      {"as the output lists it", "[" + u1 + "," + u2 + "," + c + "," + u3 + "]", then({}, {"u3"})},
      {"the user's messages left out", "[" + c + "," + u3 + "]", then({}, {"u3"})},
      {"items it does not carry stay before it",
       R"([{"id":"d","role":"developer","content":"dev"},)" + u1 + "," + c + "]", then({"d"}, {})},
      {"user messages without ids match by text, once each",
       R"([{"role":"user","content":"first"},{"role":"user","content":[{"type":"input_text","text":"second"}]},)"
       R"({"role":"user","content":"first"},{"role":"user","content":"other"},)" + c + "]",
       then({"text:first", "text:other"}, {})},
      {"items after it are not its", "[" + c + "," + u1 + "]", then({}, {"u1"})},
      {"a later compaction that carries an earlier one's items", "[" + u1 + "," + c + "," + u3 + "," + c2 + "]",
       then({}, {"u3"})},
      {"no compaction item", "[" + u1 + "," + u3 + "]", {"u1", "u3"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<json::Value> items = item_list(k.input);
    // Expansion succeeds in every case, including the one with no compaction item, where the list
    // must come back unchanged.
    ASSERT_TRUE(expand_compaction_items(items).has_value());
    EXPECT_EQ(labels(items), k.want);
  }
  // The carried items come back as they went in.
  std::vector<json::Value> alone = {compaction};
  ASSERT_TRUE(expand_compaction_items(alone).has_value());
  EXPECT_EQ(alone, carried);
}

TEST(CompactionItems, ContentThatDoesNotReadIsNamedAndChangesNothing) {
  // Each names what was checked and failed.
  const std::string not_base64 = "its encrypted_content is not base64";
  // The deep case below exceeds the nesting limit this message names.
  const std::string not_json = "its encrypted_content is not base64 of a JSON text (nested at most 127 deep)";
  // Given for content that decodes to JSON but not to the object form with v equal to 1 and an
  // items array: both the v 2 case and the items-object case get it.
  const std::string foreign = R"(its encrypted_content is not the form this gateway writes ({"items": [...], "v": 1}))";
  // Two hundred nested arrays inside items, well past the nesting limit of 127.
  std::string deep = R"({"v":1,"items":[)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "]}";
  struct Case {
    std::string_view name;
    json::Value item;
    std::string reason;
  };
  // One case per check that can fail: absent content, non-string content, text that is not base64,
  // truncated JSON, JSON of another form, and nesting too deep.
  const std::vector<Case> cases = {
      {"no content", json_of(R"({"type":"compaction","id":"cmp_x"})"), "it has no encrypted_content text"},
      {"content not a text", json_of(R"({"type":"compaction","id":"cmp_x","encrypted_content":5})"),
       "it has no encrypted_content text"},
      {"not base64", with_content("gAAAAABo+x/y=="), not_base64},
      {"not JSON", with_content(base64_encode("{\"v\":1,")), not_json},
      {"another version", with_content(base64_encode(R"({"items":[],"v":2})")), foreign},
      {"no item list", with_content(base64_encode(R"({"items":{},"v":1})")), foreign},
      {"nested past the depth limit", with_content(base64_encode(deep)), not_json},
  };
  // A readable compaction item placed first, so each case also shows that a later failure undoes
  // the expansion of an earlier item.
  const json::Value readable = compaction_item(item_list(R"([{"id":"u1","role":"user","content":"hi"}])"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json::Value> items = {readable, json_of(R"({"role":"user","content":"next"})"), c.item};
    const std::vector<json::Value> before = items;
    auto expanded = expand_compaction_items(items);
    ASSERT_FALSE(expanded.has_value());
    EXPECT_EQ(expanded.error().id, "cmp_x");
    // The position is the index in the list as given (2), not an index shifted by the expansion of
    // the readable item before it.
    EXPECT_EQ(expanded.error().position, 2u);
    EXPECT_EQ(expanded.error().reason, c.reason);
    // The whole vector, including the readable compaction at index 0, is left exactly as it was.
    EXPECT_EQ(items, before);
  }
  // One without an id is known by its place.
  std::vector<json::Value> items = {json_of(R"({"role":"user","content":"hi"})"),
                                    json_of(R"({"type":"compaction","encrypted_content":"!"})")};
  auto expanded = expand_compaction_items(items);
  ASSERT_FALSE(expanded.has_value());
  // With no id the error's id is empty, and the index 1 is what identifies the item.
  EXPECT_EQ(expanded.error().id, "");
  EXPECT_EQ(expanded.error().position, 1u);
}

TEST(CompactionItems, TheNewItemHasTheMembersOfTheApisType) {
  // Compacting an empty list still gives a complete item with exactly three members.
  const json::Value item = compaction_item({});
  EXPECT_EQ(item.size(), 3u);
  EXPECT_EQ(item["type"], "compaction");
  const std::string id = item["id"];
  // A four-character prefix followed by 32 more characters; only the prefix and the total length
  // are checked.
  EXPECT_EQ(id.size(), 4u + 32u);
  EXPECT_EQ(id.substr(0, 4), "cmp_");
  EXPECT_TRUE(item["encrypted_content"].is_string());
  // A second call with the same empty list gives a different id, so the id does not depend on the
  // items carried.
  EXPECT_NE(compaction_item({})["id"], id);
}

}  // namespace
}  // namespace morlith::translate
