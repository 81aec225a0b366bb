#include "session/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morlith {
namespace {

ChatMessage held(std::string role, json::Value content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

std::string filled(char fill, std::size_t size = StoredHistory::kShareFrom) { return std::string(size, fill); }

// A message item with its text as one part, as the gateway lists a plain
// string input, and a tool output item.
json::Value user_item(const std::string& text) {
  return json::Value{{"type", "message"},
                     {"role", "user"},
                     {"content", json::Value::array({{{"type", "input_text"}, {"text", text}}})}};
}
json::Value tool_output_item(const std::string& output) {
  return json::Value{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", output}};
}

TEST(StoredHistory, LongTextsRepeatedFromTheItemsAreHeldOnce) {
  const std::string user = filled('u');
  std::string near = user;
  near.back() = 'v';  // same length, one byte apart
  const std::string short_text = "short text";
  struct Case {
    const char* name;
    std::vector<json::Value> items;
    std::vector<ChatMessage> messages;
    std::size_t shared;
    std::optional<std::string> text = std::nullopt;  // a plain-text input instead of `items`
  };
  const std::vector<Case> cases = {
      {"a part's text", {user_item(user)}, {held("user", json::Value(user))}, 1},
      {"a tool output", {tool_output_item(filled('o'))}, {held("tool", json::Value(filled('o')))}, 1},
      {"both, and the answer",
       {user_item(user), tool_output_item(filled('o', 70000))},
       {held("user", json::Value(user)), held("tool", json::Value(filled('o', 70000))),
        held("assistant", json::Value("done"))},
       2},
      {"one byte apart", {user_item(user)}, {held("user", json::Value(near))}, 0},
      {"too short to share", {user_item(short_text)}, {held("user", json::Value(short_text))}, 0},
      {"a list content stays", {user_item(user)}, {held("user", json::Value::array({user}))}, 0},
      {"no content", {user_item(user)}, {ChatMessage{.role = "assistant"}}, 0},
      {"a plain-text input", {}, {held("user", json::Value(user)), held("assistant", json::Value("ok"))}, 1, user},
      {"a plain-text input one byte apart", {}, {held("user", json::Value(near))}, 0, user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = c.text ? std::make_shared<const InputItems>(InputItems::from_text(*c.text))
                        : std::make_shared<const InputItems>(c.items);
    const StoredHistory history(c.messages, items);
    EXPECT_EQ(history.shared_texts(), c.shared);
    // The caller's handle on the items may go: the history keeps them.
    items.reset();
    EXPECT_EQ(history.messages(), c.messages);
    EXPECT_EQ(history.size(), c.messages.size());
  }
}

TEST(StoredHistory, WithoutItemsEverythingIsHeld) {
  const std::vector<ChatMessage> messages = {held("user", json::Value(filled('u')))};
  const StoredHistory history(messages);
  EXPECT_EQ(history.shared_texts(), 0u);
  EXPECT_EQ(history.messages(), messages);
  const StoredHistory no_items(messages, nullptr);
  EXPECT_EQ(no_items.shared_texts(), 0u);
  EXPECT_EQ(no_items.messages(), messages);
}

// A turn added to a history that changed while it ran: the other history,
// then the turn's messages but those at the positions left out (what the
// turn read, wherever it stands). The texts either shared stay shared, and
// readable when the caller's handles are gone.
TEST(StoredHistory, ATurnAddedToAnotherHistoryKeepsWhatBothShare) {
  const std::string a = filled('a');
  const std::string t = filled('t');
  auto before_items = std::make_shared<const InputItems>(std::vector<json::Value>{user_item(a)});
  auto turn_items = std::make_shared<const InputItems>(std::vector<json::Value>{user_item(t)});
  auto before = std::make_shared<const StoredHistory>(
      std::vector<ChatMessage>{held("user", json::Value(a)), held("assistant", json::Value("seen a"))}, before_items);
  // The turn read an older history (its own copy of `a`, the items' text all the same) before its own messages.
  const std::vector<ChatMessage> turn_messages = {held("system", json::Value("instructions")),
                                                  held("user", json::Value(a)), held("user", json::Value(t)),
                                                  held("assistant", json::Value("seen t"))};
  auto turn = std::make_shared<const StoredHistory>(turn_messages, turn_items);
  struct Case {
    std::vector<std::size_t> left_out;
    std::size_t size;
    std::size_t shared;
  };
  const Case cases[] = {{{0, 1}, 4, 2}, {{0, 1, 2}, 3, 1}, {{0, 1, 2, 3}, 2, 1}, {{0, 2}, 4, 1}, {{0, 1, 9}, 4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.left_out));
    const StoredHistory joined(*before, *turn, c.left_out);
    EXPECT_EQ(joined.size(), c.size);
    EXPECT_EQ(joined.shared_texts(), c.shared);
    std::vector<ChatMessage> want = before->messages();
    for (std::size_t i = 0; i < turn_messages.size(); ++i) {
      if (std::find(c.left_out.begin(), c.left_out.end(), i) == c.left_out.end()) want.push_back(turn_messages[i]);
    }
    EXPECT_EQ(joined.messages(), want);
  }
  const StoredHistory joined(*before, *turn, {0, 1});
  before_items.reset();
  turn_items.reset();
  before.reset();
  turn.reset();
  const std::vector<ChatMessage> read = joined.messages();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].content, json::Value(a));
  EXPECT_EQ(read[2].content, json::Value(t));
}

}  // namespace
}  // namespace morlith
