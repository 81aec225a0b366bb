/*
 * Tests how a request's incoming items are checked against a stored history. HeldItems is built
 * from the CarriedItem marks on a history's messages and says whether an incoming item is one the
 * history already holds. take_input_items rewrites a request's item list in place: it resolves
 * item references through a SessionStore, expands compaction items and removes duplicate ids. It
 * returns errors as a variant of DuplicateItem, UnknownItem and UnreadableCompaction, and leaves a
 * refused list unchanged. The carrying helper fakes a history by putting one item's mark on each
 * placeholder user message.
 */
#include "translate/input_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "json/writer.hpp"
#include "support/json_text.hpp"
#include "translate/chat_form.hpp"

namespace morlith::translate {
namespace {

using testing::json_of;

// Copies the elements of a JSON array text into the vector that take_input_items edits in place.
std::vector<json::Value> entry_items(std::string_view list) {
  std::vector<json::Value> out;
  for (const json::Value& item : json_of(list)) out.push_back(item);
  return out;
}

// A history whose messages carry the items of `carried`, one message each.
std::vector<ChatMessage> carrying(std::string_view carried) {
  std::vector<ChatMessage> history;
  for (const json::Value& item : entry_items(carried)) {
    // The message's empty text differs from the items' texts, so the held checks below pass only
    // by way of the carried marks.
    ChatMessage m{.role = "user", .content = json::Value("")};
    // carried_item's result is dereferenced here, so every item given to carrying must be one it
    // can mark.
    m.carried.push_back(*carried_item(item));
    history.push_back(std::move(m));
  }
  return history;
}

// Held: an item of an id the history carries, with the same chat form,
// judged item by item: the history's copy of an item is held and an edit
// under the same id is not.
TEST(InputEntry, HeldItemsAreThoseTheHistoryCarriesAsTheyAre) {
  const HeldItems held(carrying(
      R"([{"id":"q","role":"user","content":"2+2?"},)"
      R"({"id":"fc","type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
      R"({"id":"o","type":"function_call_output","call_id":"c1","output":"4"}])"));
  struct Case {
    std::string_view item;
    bool held;
  };
  // An item is held when its id is marked and its chat form matches. A status member, the typed
  // content list and whitespace inside arguments leave the form unchanged. Different text or
  // arguments, a new id, no id, or a type with no chat form make the item not held.
  const Case cases[] = {
      {R"({"id":"o","type":"function_call_output","call_id":"c1","output":"4","status":"completed"})", true},
      {R"({"id":"q","type":"message","role":"user","content":[{"type":"input_text","text":"2+2?"}]})", true},
      {R"({"id":"q","role":"user","content":"3+3?"})", false},
      {R"({"id":"fc","type":"function_call","call_id":"c1","name":"f","arguments":" { } "})", true},
      {R"({"id":"fc","type":"function_call","call_id":"c1","name":"f","arguments":"{\"x\":1}"})", false},
      {R"({"id":"new","role":"user","content":"2+2?"})", false},
      {R"({"role":"user","content":"2+2?"})", false},
      {R"({"id":"q","type":"web_search_call"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(held.holds(json_of(c.item)), c.held);
  }
  // carries asks only whether an id is marked, whatever the item's form.
  EXPECT_TRUE(held.carries("q"));
  EXPECT_FALSE(held.carries("new"));
  // An empty HeldItems holds nothing, not even an item equal to one held above.
  EXPECT_TRUE(HeldItems().empty());
  EXPECT_FALSE(HeldItems().holds(json_of(R"({"id":"q","role":"user","content":"2+2?"})")));
}

// One id names one item: an exact copy goes once, two different items under
// one id are refused unless the history holds all but one of them; the
// model reads the rest as sent.
TEST(InputEntry, OneIdNamesOneItem) {
  // An empty store: none of these cases holds a reference to resolve.
  SessionStore sessions;
  // The history holds u8 with the text gamma, which the edit cases compare against.
  const std::vector<ChatMessage> history = carrying(R"([{"id":"u8","role":"user","content":"gamma"}])");
  struct Case {
    std::string_view name;
    std::string_view items;
    std::string_view want;  // the items taken in, or the refused id after "refused "
  };
  // An exact copy has the same chat form: the typed, status-bearing second a is dropped as a copy
  // of the first, which keeps its place. Two forms under u8 are allowed only while one of them is
  // the history's gamma. The web_search_call has no chat form, so it shares its id with a message
  // without a refusal.
  const Case cases[] = {
      {"no id repeats: unchanged",
       R"([{"id":"a","role":"user","content":"x"},{"role":"user","content":"x"},{"role":"user","content":"x"}])",
       R"([{"id":"a","role":"user","content":"x"},{"role":"user","content":"x"},{"role":"user","content":"x"}])"},
      {"an exact copy goes once, wherever it stands",
       R"([{"id":"a","role":"user","content":"x"},{"id":"b","role":"user","content":"y"},)"
       R"({"id":"a","type":"message","role":"user","content":[{"type":"input_text","text":"x"}],"status":"completed"}])",
       R"([{"id":"a","role":"user","content":"x"},{"id":"b","role":"user","content":"y"}])"},
      {"two different items under one id",
       R"([{"id":"a","role":"user","content":"gamma"},{"id":"a","role":"user","content":"delta"}])", "refused a"},
      {"the history's copy and an edit: both stay, the walk leaves the copy out",
       R"([{"id":"u8","role":"user","content":"gamma"},{"id":"u8","role":"user","content":"delta"}])",
       R"([{"id":"u8","role":"user","content":"gamma"},{"id":"u8","role":"user","content":"delta"}])"},
      {"two edits of a held item",
       R"([{"id":"u8","role":"user","content":"delta"},{"id":"u8","role":"user","content":"epsilon"}])", "refused u8"},
      {"an item without a chat form differs from nothing",
       R"([{"id":"a","type":"web_search_call"},{"id":"a","role":"user","content":"x"}])",
       R"([{"id":"a","type":"web_search_call"},{"id":"a","role":"user","content":"x"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json::Value> items = entry_items(c.items);
    auto taken = take_input_items(items, sessions, history);
    // The expected text encodes a refusal as "refused " followed by the id; substr(8) strips that
    // prefix.
    if (c.want.starts_with("refused ")) {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(std::get<DuplicateItem>(taken.error()).id, c.want.substr(8));
      EXPECT_EQ(items, entry_items(c.items));  // unchanged
    } else {
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(items, entry_items(c.want));
    }
  }
  // The ids named twice, each once, sorted.
  EXPECT_EQ(repeated_ids(entry_items(R"([{"id":"b"},{"id":"a"},{"id":"b"},{"id":7},{"id":"a"},{"id":"b"},{}])")),
            (std::vector<std::string_view>{"a", "b"}));
}

// References, then compaction items: a compaction item's items the history
// holds are held like any other.
TEST(InputEntry, TakesReferencesThenCompactions) {
  SessionStore sessions;
  // Stores a response whose one output item is msg_a, so the reference below can be resolved.
  sessions.save_response("resp_1", json_of(R"({"id":"resp_1","output":[{"id":"msg_a","type":"message",)"
                                           R"("role":"assistant","content":[{"type":"output_text","text":"4"}]}]})"));
  const json::Value question = json_of(R"({"id":"q","role":"user","content":"2+2?"})");
  // A reference, a compaction carrying the question, and a new message, in that order.
  std::vector<json::Value> items = {json_of(R"({"type":"item_reference","id":"msg_a"})"), compaction_item({question}),
                                    json_of(R"({"role":"user","content":"3+3?"})")};
  // The history holds the question and msg_a's stored item as the store returns it, so both
  // expanded items should count as held.
  const std::vector<ChatMessage> history =
      carrying("[" + json::to_string(question) + "," + json::to_string(*sessions.find_output_item("msg_a")) + "]");

  ASSERT_TRUE(take_input_items(items, sessions, history).has_value());
  // The size stays 3: the reference became the stored message and the compaction became its one
  // carried item, each in its own place.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["type"], "message");
  EXPECT_EQ(items[1], question);
  const HeldItems held(history);
  EXPECT_TRUE(held.holds(items[0]));
  EXPECT_TRUE(held.holds(items[1]));
  // The new message has no id, so it is never held.
  EXPECT_FALSE(held.holds(items[2]));

  std::vector<json::Value> unknown = entry_items(R"([{"type":"item_reference","id":"msg_none"}])");
  auto refused = take_input_items(unknown, sessions, history);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<UnknownItem>(refused.error()).id, "msg_none");
  // "!" is not base64, so the compaction is refused under its id.
  std::vector<json::Value> unreadable = entry_items(R"([{"type":"compaction","id":"cmp_x","encrypted_content":"!"}])");
  refused = take_input_items(unreadable, sessions, history);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<UnreadableCompaction>(refused.error()).id, "cmp_x");
}

}  // namespace
}  // namespace morlith::translate
