#include "translate/history_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/session_store.hpp"
#include "support/json_text.hpp"
#include "translate/request.hpp"
#include "types/request.hpp"

namespace morlith::translate {
namespace {

using testing::json_of;

// A message as a stored history holds it (a null member is an absent one,
// as the reader decodes it).
ChatMessage history_message(std::string_view json_text) {
  ChatMessage m;
  const json::Value v = json_of(json_text);
  m.role = v["role"];
  if (v.contains("content") && !v["content"].is_null()) m.content = v["content"];
  if (v.contains("reasoning_content")) m.reasoning_content = v["reasoning_content"];
  if (v.contains("tool_calls")) m.tool_calls = std::vector<json::Value>(v["tool_calls"].begin(), v["tool_calls"].end());
  if (v.contains("tool_call_id")) m.tool_call_id = v["tool_call_id"];
  m.instructions = v.value("instructions", false);
  return m;
}

// The messages the upstream is sent for `prior` followed by `items`, with
// no reasoning remembered (as after a restart), as the wire has them.
std::string sent_text(std::vector<ChatMessage> prior, std::vector<json::Value> items) {
  ResponsesRequest request;
  request.model = "m";
  request.input.value = std::move(items);
  ChatRequest sent = to_chat_request(request, std::move(prior), SessionStore(), {}, false).request;
  ChatRequest messages_only;
  messages_only.messages = std::move(sent.messages);
  return messages_only.serialize();
}

// A history written back as items reaches the upstream as a chained
// request sends the history itself: every message in its place, with its
// reasoning, and without the instructions of earlier turns.
TEST(HistoryItems, TranslateBackToTheMessagesAChainSends) {
  const std::string call_1 = R"({"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"city\":\"x\"}"}})";
  const std::string call_2 = R"({"id":"call_2","type":"function","function":{"name":"g","arguments":"{}"}})";
  struct Case {
    std::string_view name;
    std::vector<std::string> history;
    std::size_t sent;  // messages the upstream receives
  };
  const std::vector<Case> cases = {
      {"plain turns with reasoning",
       {R"({"role":"system","content":"be brief","instructions":true})", R"({"role":"user","content":"first"})",
        R"({"role":"assistant","content":"one","reasoning_content":"r1"})", R"({"role":"user","content":"second"})",
        R"({"role":"assistant","content":"two"})"},
       4},
      {"tool turns",
       {R"({"role":"user","content":"weather?"})",
        R"({"role":"assistant","reasoning_content":"look it up","tool_calls":[)" + call_1 + "," + call_2 + "]}",
        R"({"role":"tool","tool_call_id":"call_1","content":"sunny"})",
        R"({"role":"tool","tool_call_id":"call_2","content":"[FAILED] no g"})",
        R"({"role":"assistant","content":"It is sunny"})"},
       5},
      {"an input's own system message stays, a turn's instructions go",
       {R"({"role":"system","content":"terse","instructions":true})", R"({"role":"system","content":"you help with maps"})",
        R"({"role":"user","content":"hi"})", R"({"role":"assistant","content":"hello"})"},
       3},
      {"images the vision upstream saw",
       {R"({"role":"user","content":[{"type":"text","text":"what is this"},)"
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]})",
        R"({"role":"assistant","content":"a cat"})"},
       2},
      {"answers without text",
       {R"({"role":"user","content":"a"})", R"({"role":"assistant"})", R"({"role":"user","content":"b"})",
        R"({"role":"assistant","content":null,"tool_calls":[)" + call_1 + "]}",
        R"({"role":"tool","tool_call_id":"call_1","content":""})"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChatMessage> history;
    for (const std::string& m : c.history) history.push_back(history_message(m));
    // A chained request leaves out the instructions of earlier turns.
    std::vector<ChatMessage> chain = history;
    std::erase_if(chain, [](const ChatMessage& m) { return m.instructions; });
    const std::string chained = sent_text(std::move(chain), {});
    EXPECT_EQ(sent_text({}, history_items(history)), chained);
    EXPECT_EQ(json_of(chained)["messages"].size(), c.sent) << chained;
  }
}

TEST(HistoryItems, WritesTheItemsOfTheResponsesApi) {
  const std::vector<ChatMessage> history = {
      history_message(R"({"role":"user","content":"q"})"),
      history_message(R"({"role":"assistant","content":"let me see","reasoning_content":"r","tool_calls":)"
                      R"([{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]})"),
      history_message(R"({"role":"tool","tool_call_id":"call_1","content":"42"})"),
  };
  EXPECT_EQ(json::Value(history_items(history)),
            json_of(R"([{"content":[{"text":"q","type":"input_text"}],"role":"user","type":"message"},)"
                    R"({"summary":[{"text":"r","type":"summary_text"}],"type":"reasoning"},)"
                    R"({"content":[{"text":"let me see","type":"output_text"}],"role":"assistant","type":"message"},)"
                    R"({"arguments":"{}","call_id":"call_1","name":"f","type":"function_call"},)"
                    R"({"call_id":"call_1","output":"42","type":"function_call_output"}])"));
}

// An item made of what a message carries of an earlier item takes that
// item's id (each id once): a request that sends it and the history both
// holds it once. The others have none.
TEST(HistoryItems, ItemsTakeTheIdsOfTheItemsTheirMessagesCarry) {
  using Kind = CarriedItem::Kind;
  std::vector<ChatMessage> history = {
      history_message(R"({"role":"user","content":"q"})"),
      history_message(R"({"role":"assistant","content":"a","reasoning_content":"r","tool_calls":)"
                      R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
                      R"({"id":"c2","type":"function","function":{"name":"f","arguments":"{}"}}]})"),
      history_message(R"({"role":"tool","tool_call_id":"c1","content":"1"})"),
      history_message(R"({"role":"tool","tool_call_id":"c2","content":"2"})"),
      history_message(R"({"role":"user","content":"q again"})"),
  };
  history[0].carried = {{"u", 1, Kind::kMessage, {}}};
  history[1].carried = {{"fc2", 2, Kind::kCall, "c2"}, {"t", 3, Kind::kMessage, {}}, {"rs", 4, Kind::kReasoning, {}}};
  history[2].carried = {{"o1", 5, Kind::kToolOutput, {}}};
  history[4].carried = {{"u", 6, Kind::kMessage, {}}};  // the question edited under its id
  std::vector<std::string> ids;
  for (const json::Value& item : history_items(history)) ids.push_back(item.value("id", "-"));
  EXPECT_EQ(ids, (std::vector<std::string>{"u", "rs", "t", "-", "fc2", "o1", "-", "-"}));
}

}  // namespace
}  // namespace morlith::translate
