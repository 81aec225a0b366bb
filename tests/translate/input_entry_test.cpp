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

std::vector<json::Value> entry_items(std::string_view list) {
  std::vector<json::Value> out;
  for (const json::Value& item : json_of(list)) out.push_back(item);
  return out;
}

// A history whose messages carry the items of `carried`, one message each.
std::vector<ChatMessage> carrying(std::string_view carried) {
  std::vector<ChatMessage> history;
  for (const json::Value& item : entry_items(carried)) {
    ChatMessage m{.role = "user", .content = json::Value("")};
    m.carried.push_back(*carried_item(item));
    history.push_back(std::move(m));
  }
  return history;
}

// Held: an item of an id the history carries, with the same chat form;
// each once, in input order.
TEST(InputEntry, HeldItemsAreThoseTheHistoryCarriesAsTheyAre) {
  const std::vector<ChatMessage> history = carrying(
      R"([{"id":"q","role":"user","content":"2+2?"},)"
      R"({"id":"fc","type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
      R"({"id":"o","type":"function_call_output","call_id":"c1","output":"4"}])");
  const std::vector<json::Value> items = entry_items(
      R"([{"id":"o","type":"function_call_output","call_id":"c1","output":"4","status":"completed"},)"
      R"({"id":"q","role":"user","content":"3+3?"},)"
      R"({"id":"fc","type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
      R"({"id":"fc","type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
      R"({"id":"new","role":"user","content":"2+2?"},{"role":"user","content":"2+2?"}])");
  EXPECT_EQ(held_items(items, history), (std::vector<std::string>{"o", "fc"}));
  EXPECT_TRUE(held_items(items, {}).empty());
}

// References, then compaction items, then what the history holds: a
// compaction item's items the history holds are held like any other.
TEST(InputEntry, TakesReferencesThenCompactionsThenHeldItems) {
  SessionStore sessions;
  sessions.save_response("resp_1", json_of(R"({"id":"resp_1","output":[{"id":"msg_a","type":"message",)"
                                           R"("role":"assistant","content":[{"type":"output_text","text":"4"}]}]})"));
  const json::Value question = json_of(R"({"id":"q","role":"user","content":"2+2?"})");
  std::vector<json::Value> items = {json_of(R"({"type":"item_reference","id":"msg_a"})"), compaction_item({question}),
                                    json_of(R"({"role":"user","content":"3+3?"})")};
  const std::vector<ChatMessage> history =
      carrying("[" + json::to_string(question) + "," + json::to_string(*sessions.find_output_item("msg_a")) + "]");

  auto held = take_input_items(items, sessions, history);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, (std::vector<std::string>{"msg_a", "q"}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["type"], "message");
  EXPECT_EQ(items[1], question);

  std::vector<json::Value> unknown = entry_items(R"([{"type":"item_reference","id":"msg_none"}])");
  auto refused = take_input_items(unknown, sessions, history);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<UnknownItem>(refused.error()).id, "msg_none");
  std::vector<json::Value> unreadable = entry_items(R"([{"type":"compaction","id":"cmp_x","encrypted_content":"!"}])");
  refused = take_input_items(unreadable, sessions, history);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<UnreadableCompaction>(refused.error()).id, "cmp_x");
}

}  // namespace
}  // namespace morlith::translate
