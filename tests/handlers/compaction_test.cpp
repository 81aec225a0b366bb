/*
 * Tests the compaction route in two ways: directly through handle_compact_response on a bare
 * SessionStore, and as round trips through a GatewayRig whose fake upstream records every request.
 * The direct tests check the compacted object's shape and stored copies, how its input list is
 * built from a previous response, a conversation and the request's own input, where instructions
 * come from, the store flag, and the 400 and 422 refusals. The gateway tests compact real turns,
 * send the output back with a new message, and compare the upstream's messages with those a
 * continuation without compaction sends, including on a fresh rig. Refusals are also checked to
 * leave stored sizes and upstream request counts unchanged.
 */
#include "handlers/compaction.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/json_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "handlers/gateway_rig.hpp"
#include "support/chat_lines.hpp"
#include "session/session_store.hpp"
#include "types/request.hpp"

namespace morlith::handlers {
namespace {

using testing::FakeReply;
using testing::json_of;

// Copies each element of a JSON list text into a vector, the form that save_input_items,
// append_conversation_items and ChatMessage::tool_calls take here.
std::vector<json::Value> items(std::string_view list) {
  std::vector<json::Value> out;
  for (const json::Value& v : json_of(list)) out.push_back(v);
  return out;
}

// An input item of the request's own.
constexpr std::string_view kItemC = R"({"id":"c","type":"message","role":"user","content":"C"})";

// No response is being answered.
const responses::Answering kNoneAnswered = responses::answering_of(responses::Services{});

// Answers `body` and returns the compacted object (200 expected).
json::Value compact(SessionStore& sessions, std::string_view body) {
  // Every direct call answers as though no response is being answered; a non-200 status records a
  // failure with the body attached but still parses and returns that body, so later checks in the
  // test report against the error.
  const http::Response r = handle_compact_response(sessions, kNoneAnswered, body);
  EXPECT_EQ(r.status, 200u) << r.body;
  return json_of(r.body);
}

// With store true, the answer is checked key by key and then compared with what the store holds
// under the answer's id.
TEST(CompactResponse, ObjectHasExactlyItsNineKeysAndIsStoredUnderItsId) {
  SessionStore sessions;
  const json::Value object = compact(sessions, R"({"model":"gpt-x","input":"hi","store":true})");
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a sequence in the object's iteration order, so this also pins that
  // order, which here is alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "input", "instructions", "model", "object", "output",
                                              "status", "usage"}));
  const std::string id = object["id"].get<std::string>();
  // The id is "resp_" followed by 32 characters, so 5 + 32 = 37 in all; the next line checks the
  // prefix and the one after that the rest is lowercase hex only.
  ASSERT_EQ(id.size(), 5u + 32u);
  EXPECT_EQ(id.substr(0, 5), "resp_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // created_at must be an unsigned JSON number and above zero.
  EXPECT_TRUE(object["created_at"].is_number_unsigned());
  EXPECT_GT(object["created_at"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(object["model"], "gpt-x");
  EXPECT_EQ(object["object"], "response.compacted");
  EXPECT_EQ(object["status"], "completed");
  // A plain-text input becomes one user message item; the output lists it
  // as a message item, then the one compaction item.
  ASSERT_EQ(object["input"].size(), 1u);
  EXPECT_EQ(object["input"][0]["role"], "user");
  EXPECT_EQ(object["input"][0]["type"], "message");
  ASSERT_EQ(object["output"].size(), 2u);
  // The output's message is the input item rewritten: the plain string "hi" becomes one input_text
  // content part, status completed, under the same id that input[0] was given.
  EXPECT_EQ(object["output"][0], json_of(R"({"content":[{"text":"hi","type":"input_text"}],"id":")" +
                                         object["input"][0]["id"].get<std::string>() +
                                         R"(","role":"user","status":"completed","type":"message"})"));
  const json::Value& compaction = object["output"][1];
  // The compaction item has exactly three keys: type, an id beginning "cmp_", and
  // encrypted_content as a string.
  EXPECT_EQ(compaction.size(), 3u);
  EXPECT_EQ(compaction["type"], "compaction");
  EXPECT_TRUE(compaction["id"].get<std::string>().starts_with("cmp_"));
  EXPECT_TRUE(compaction["encrypted_content"].is_string());
  // Usage is all zeros, with the nested detail objects present rather than left out.
  EXPECT_EQ(object["usage"], json_of(R"({"input_tokens":0,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},)"
                                     R"("output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"));

  // The whole answer is stored under its id, and the input items are saved separately and equal
  // object["input"].
  const auto stored = sessions.get_response(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, object);
  const auto stored_items = sessions.get_input_items(id);
  ASSERT_TRUE(stored_items.has_value());
  EXPECT_EQ(json::Value(*stored_items), object["input"]);
}

TEST(CompactResponse, CombinesThePreviousResponseOrTheConversationWithTheInput) {
  SessionStore sessions;
  // A compacted response keeps no history: its input items.
  sessions.save_input_items("resp_prev", items(R"([{"id":"a","type":"message","role":"user","content":"A"}])"));
  sessions.save_response("resp_prev", json_of(R"({"id":"resp_prev","object":"response.compacted",)"
                                              R"("output":[{"id":"out","type":"message"}]})"));
  // conv_1 holds a2 and b, separate from resp_prev's item a, so each case shows which base list
  // was taken.
  sessions.append_conversation_items(
      "conv_1", items(R"([{"id":"a2","type":"message","role":"user","content":"A"},{"id":"b","type":"message"}])"));
  struct Case {
    std::string body;
    std::vector<std::string> want_ids;  // "*": a random id; "*_N": an id made for position N
  };
  const std::vector<Case> cases = {
      // The conversation's items, then the message made from the text.
      {R"({"model":"m","conversation":"conv_1","input":"T"})", {"a2", "b", "*"}},
      {R"({"model":"m","conversation":{"id":"conv_1"},"input":[{"type":"message","content":"C"}]})",
       {"a2", "b", "*_0"}},
      // The previous response's input items; the conversation is not looked at.
      {R"({"model":"m","previous_response_id":"resp_prev","conversation":"conv_1","input":[)" + std::string(kItemC) +
           "]}",
       {"a", "c"}},
      // An unknown conversation gives an empty base list.
      {R"({"model":"m","conversation":"conv_none","input":[)" + std::string(kItemC) + ",null]}", {"c", "*_1"}},
      {R"({"model":"m"})", {}},
  };
  // All cases share one store, so the unknown-conversation case depends on conv_none never having
  // been created by an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const json::Value object = compact(sessions, c.body);
    std::vector<std::string> ids;
    for (const json::Value& item : object["input"]) {
      const std::string id = item.value("id", "");
      // An id counts as made by the handler when it starts with "item_" and has at least 37
      // characters; ids given in the request, such as "a2" or "c", pass through unchanged.
      const bool made = id.starts_with("item_") && id.size() >= 5 + 32;
      // Exactly 37 characters maps to "*"; a longer id keeps its tail, so "item_" plus 32
      // characters plus "_1" maps to "*_1", which is how the null at input position 1 shows as
      // "*_1".
      ids.push_back(!made ? id : id.size() == 5 + 32 ? "*" : "*" + id.substr(5 + 32));
    }
    EXPECT_EQ(ids, c.want_ids);
  }
  // Nothing the compaction read was changed.
  EXPECT_EQ(sessions.get_input_items("resp_prev")->size(), 1u);
  EXPECT_EQ(sessions.get_conversation_items("conv_1").size(), 2u);
}

// A chained request would send the previous response's whole history: its
// turns' messages and answers, without their instructions.
TEST(CompactResponse, APreviousResponseGivesTheTurnsAChainWouldSend) {
  SessionStore sessions;
  std::vector<ChatMessage> history(5);
  // This system message is flagged as instructions; the expected kinds begin with the user
  // message, so it is not carried.
  history[0] = {.role = "system", .content = json::Value("old rules"), .instructions = true};
  history[1] = {.role = "user", .content = json::Value("weather?")};
  // An assistant turn with reasoning_content and a tool call is expected to become two items: a
  // reasoning item, then a function_call under call_1.
  history[2] = {.role = "assistant", .reasoning_content = "look it up",
                .tool_calls = items(R"([{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}])")};
  // The tool message answering call_1 becomes a function_call_output item with that call_id.
  history[3] = {.role = "tool", .content = json::Value("sunny"), .tool_call_id = "call_1"};
  history[4] = {.role = "assistant", .content = json::Value("It is sunny")};
  sessions.save_with_id("resp_h", history);
  // This saved item "x" is not what is carried: every expected id starts with "item_", so the
  // items are built from the ChatMessage history.
  sessions.save_input_items("resp_h", items(R"([{"id":"x","type":"function_call_output","call_id":"call_1"}])"));

  const json::Value object = compact(sessions, R"({"model":"m","previous_response_id":"resp_h","input":"thanks"})");
  std::vector<std::string> kinds;
  for (const json::Value& item : object["input"]) {
    EXPECT_TRUE(item["id"].get<std::string>().starts_with("item_")) << item;
    // Each kind is type:role, falling back to call_id and then to empty, so a reasoning item,
    // which has neither, shows as "reasoning:".
    kinds.push_back(item["type"].get<std::string>() + ":" + item.value("role", item.value("call_id", "")));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"message:user", "reasoning:", "function_call:call_1",
                                             "function_call_output:call_1", "message:assistant", "message:user"}));
  // The output holds the user's two messages and the compaction item.
  ASSERT_EQ(object["output"].size(), 3u);
  EXPECT_EQ(object["output"][0]["content"][0]["text"], "weather?");
  EXPECT_EQ(object["output"][0]["id"], object["input"][0]["id"]);
  EXPECT_EQ(object["output"][1]["content"][0]["text"], "thanks");
  EXPECT_EQ(object["output"][2]["type"], "compaction");
}

// Compacting a compacted conversation again carries its items once, and
// the output lists every user message once.
TEST(CompactResponse, CompactionItemsInTheInputAreExpandedNotNested) {
  SessionStore sessions;
  const json::Value first = compact(
      sessions, R"({"model":"m","input":[{"role":"user","content":"one"},)"
                R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"1"}]}]})");
  // The first answer's output, a user message and then a compaction item, plus a new user message
  // "two", becomes the second request's input.
  json::Value input = first["output"];
  input.push_back(json_of(R"({"role":"user","content":"two"})"));
  const json::Value second =
      compact(sessions, R"({"model":"m","store":false,"input":)" + json::to_string(input) + "}");
  std::vector<std::string> texts;
  for (const json::Value& item : second["input"]) texts.push_back(item.value("role", "?"));
  // The compaction item is replaced by the user and assistant items it carries, so the second
  // input is user, assistant, user, with no compaction item nested inside it.
  EXPECT_EQ(texts, (std::vector<std::string>{"user", "assistant", "user"}));
  ASSERT_EQ(second["output"].size(), 3u);
  // The first user message keeps the id it was given in the first compaction across the second.
  EXPECT_EQ(second["output"][0]["id"], first["input"][0]["id"]);
  EXPECT_EQ(second["output"][1]["content"][0]["text"], "two");
  EXPECT_EQ(second["output"][2]["type"], "compaction");
}

// Items that cannot be carried are refused as the create-response route
// refuses them, and nothing is stored.
TEST(CompactResponse, UnreadableItemsAreRefusedAndNothingIsStored) {
  SessionStore sessions;
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // The cases cover a reference to an unknown item id, a compaction item whose encrypted_content
  // does not decode, and a compaction item with no encrypted_content at all, which has no id and
  // so is named by its position input[1].
  const Case cases[] = {
      {R"({"model":"m","input":[{"role":"user","content":"hi"},{"type":"item_reference","id":"msg_gone"}]})",
       "Item with id 'msg_gone' not found."},
      {R"({"model":"m","input":[{"type":"compaction","id":"cmp_1","encrypted_content":"gAAAAB=="}]})",
       "Compaction item 'cmp_1' cannot be read: its encrypted_content is not base64 of a JSON text (nested at most "
       "127 deep)."},
      {R"({"model":"m","input":[{"role":"user","content":"hi"},{"type":"compaction"}]})",
       "Compaction item at input[1] cannot be read: it has no encrypted_content text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const http::Response r = handle_compact_response(sessions, kNoneAnswered, c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(json_of(r.body), (json::Value{{"error",
                                             {{"code", "invalid_request_error"},
                                              {"message", c.message},
                                              {"param", "input"},
                                              {"type", "invalid_request_error"}}}}));
  }
  // All three refusals happen before anything is saved, so both stored counts are still zero.
  EXPECT_EQ(sessions.sizes().responses, 0u);
  EXPECT_EQ(sessions.sizes().input_items, 0u);
}

TEST(CompactResponse, InstructionsComeFromInstructionsElseSystem) {
  SessionStore sessions;
  struct Case {
    std::string body;
    json::Value want;
  };
  // instructions wins over system; an empty instructions string is kept rather than falling back
  // to system, and with neither present the answer holds JSON null.
  const std::vector<Case> cases = {
      {R"({"model":"m","instructions":"I"})", "I"},
      {R"({"model":"m","system":"S"})", "S"},
      {R"({"model":"m","instructions":"I","system":"S"})", "I"},
      {R"({"model":"m","instructions":""})", ""},
      {R"({"model":"m"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(compact(sessions, c.body)["instructions"], c.want);
  }
}

TEST(CompactResponse, StoreFalseAnswersTheSameAndStoresNothing) {
  SessionStore sessions;
  sessions.append_conversation_items("conv_1", items(R"([{"id":"a"},{"id":"b"}])"));
  // The sizes are taken after the conversation is created, so the comparison at the end counts
  // only what the compaction itself would add.
  const SessionStoreSizes before = sessions.sizes();
  const json::Value object = compact(sessions, R"({"model":"m","conversation":"conv_1","input":"T","store":false})");
  // With store false the answer is still built in full: conv_1's items a and b, then the message
  // made from "T".
  ASSERT_EQ(object["input"].size(), 3u);
  EXPECT_EQ(object["input"][0]["id"], "a");
  EXPECT_EQ(object["input"][1]["id"], "b");
  EXPECT_EQ(object["input"][2]["content"][0]["text"], "T");
  const std::string id = object["id"].get<std::string>();
  // Nothing is saved under the new id, and neither stored count changes.
  EXPECT_FALSE(sessions.get_response(id).has_value());
  EXPECT_FALSE(sessions.get_input_items(id).has_value());
  EXPECT_EQ(sessions.sizes().responses, before.responses);
  EXPECT_EQ(sessions.sizes().input_items, before.input_items);
}

TEST(CompactResponse, UndecodableBodyAnswers422InPlainTextAndStoresNothing) {
  SessionStore sessions;
  // The bodies cover a missing model, truncated JSON, a number as input, a top-level array and an
  // empty body.
  for (std::string_view body : {R"({"input":"x"})", "{", R"({"model":"m","input":5})", R"([1,2])", ""}) {
    SCOPED_TRACE(body);
    const http::Response r = handle_compact_response(sessions, kNoneAnswered, body);
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.content_type.substr(0, 10), "text/plain");
    // The 422 body must equal ResponsesRequest::decode's own error text for the same body, so the
    // handler reports the decoder's message word for word.
    EXPECT_EQ(r.body, ResponsesRequest::decode(body).error().to_string());
  }
  EXPECT_EQ(sessions.sizes().responses, 0u);
  EXPECT_EQ(sessions.sizes().input_items, 0u);
}

// ---- Round trips through the gateway ----

// A blocking upstream answer with the assistant message `message`.
FakeReply answer_with(std::string_view message) {
  // Builds a blocking chat-completion reply with one choice that stops, carrying `message`
  // verbatim, and a fixed usage of 1 prompt + 1 completion = 2 tokens.
  return FakeReply::json(200, R"({"choices":[{"index":0,"message":)" + std::string(message) +
                                  R"(,"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
                                  R"("total_tokens":2}})");
}

// `text` with each "{prev}" replaced by `id`.
std::string with_previous(std::string text, const std::string& id) {
  // Each pass searches again from the start and replaces six characters; for a first turn
  // `previous` is empty, so "{prev}" simply becomes "".
  for (std::size_t at; (at = text.find("{prev}")) != std::string::npos;) text.replace(at, 6, id);
  return text;
}

// The "messages" of the upstream request `index` of `rig`.
json::Value sent_chat(const testing::GatewayRig& rig, std::size_t index) {
  // An index past the recorded requests records a failure and returns an empty value, so the
  // caller's comparison fails instead of reading out of range.
  const auto requests = rig.upstream.requests();
  if (index >= requests.size()) {
    ADD_FAILURE() << "the upstream received " << requests.size() << " requests";
    return {};
  }
  return json_of(requests[index].body)["messages"];
}

// A conversation compacted, its output sent back with one new message: the
// upstream receives the whole conversation once, in order, as the request
// that continues it without compaction (a chain, the conversation, or the
// items themselves) sends it; also on a gateway that holds nothing of it
// (after a restart).
TEST(CompactResponse, OutputSentBackReachesTheUpstreamAsTheWholeConversation) {
  const std::string tool_call =
      R"({"role":"assistant","content":null,"reasoning_content":"look it up","tool_calls":)"
      R"([{"id":"call_w","type":"function","function":{"name":"weather","arguments":"{}"}}]})";
  const std::string text_and_call =
      R"({"role":"assistant","content":"Let me look.","reasoning_content":"look it up","tool_calls":)"
      R"([{"id":"call_w","type":"function","function":{"name":"weather","arguments":"{}"}}]})";
  const std::string sunny = R"({"role":"assistant","content":"It is sunny"})";
  const std::string tool_turn = R"({"model":"m","tools":[{"type":"function","name":"weather"}],)";
  const std::string answered = R"([{"type":"function_call_output","call_id":"call_w","output":"sunny"}])";
  struct Turn {
    std::string body;  // "{prev}": the id of the turn before
    std::string answer;
  };
  struct Case {
    std::string_view name;
    std::vector<Turn> turns;
    std::string compact;   // the compaction request
    std::string direct;    // the next turn without compaction: "third" after the conversation
    std::vector<std::string> want;
  };
  // chat_lines renders each upstream message as role:text, a tool call as [id] after any text, and
  // a tool answer as tool(id):text.
  const std::vector<std::string> tool_lines = {"system:be brief", "user:weather?", "assistant:[call_w]",
                                               "tool(call_w):sunny", "assistant:It is sunny", "user:third"};
  // The five cases are chained plain turns, a chained tool turn, a tool turn that also has text,
  // the same tool turn kept in a conversation, and the whole history given as items with no stored
  // turns.
  const std::vector<Case> cases = {
      {"chained plain turns",
       {{R"({"model":"m","instructions":"old rules","input":"first"})",
         R"({"role":"assistant","content":"one","reasoning_content":"r1"})"},
        {R"({"model":"m","previous_response_id":"{prev}","input":"second"})",
         R"({"role":"assistant","content":"two"})"}},
       R"({"model":"m","previous_response_id":"{prev}"})",
       R"({"model":"m","instructions":"be brief","previous_response_id":"{prev}","input":"third"})",
       {"system:be brief", "user:first", "assistant:one", "user:second", "assistant:two", "user:third"}},
      {"chained tool turn",
       {{tool_turn + R"("input":"weather?"})", tool_call},
        {R"({"model":"m","previous_response_id":"{prev}","input":)" + answered + "}", sunny}},
       R"({"model":"m","previous_response_id":"{prev}"})",
       R"({"model":"m","instructions":"be brief","previous_response_id":"{prev}","input":"third"})", tool_lines},
      {"chained turn of text and a call",
       {{tool_turn + R"("input":"weather?"})", text_and_call},
        {R"({"model":"m","previous_response_id":"{prev}","input":)" + answered + "}", sunny}},
       R"({"model":"m","previous_response_id":"{prev}"})",
       R"({"model":"m","instructions":"be brief","previous_response_id":"{prev}","input":"third"})",
       {"system:be brief", "user:weather?", "assistant:Let me look.[call_w]", "tool(call_w):sunny",
        "assistant:It is sunny", "user:third"}},
      {"conversation",
       {{tool_turn + R"("conversation":"conv_w","input":"weather?"})", tool_call},
        {R"({"model":"m","conversation":"conv_w","input":)" + answered + "}", sunny}},
       R"({"model":"m","conversation":"conv_w"})",
       R"({"model":"m","instructions":"be brief","conversation":"conv_w","input":"third"})", tool_lines},
      {"plain input",
       {},
       R"({"model":"m","input":[{"role":"user","content":"weather?"},)"
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"look it up"}]},)"
       R"({"type":"function_call","call_id":"call_w","name":"weather","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"call_w","output":"sunny"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"It is sunny"}]}]})",
       R"({"model":"m","instructions":"be brief","input":[{"role":"user","content":"weather?"},)"
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"look it up"}]},)"
       R"({"type":"function_call","call_id":"call_w","name":"weather","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"call_w","output":"sunny"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"It is sunny"}]},)"
       R"({"role":"user","content":"third"}]})",
       tool_lines},
  };
  // Each case gets a fresh rig, so upstream request indexes start at zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::GatewayRig rig;
    std::string previous;
    for (const Turn& turn : c.turns) {
      // The reply is queued before the post, so the turn's one upstream request gets it.
      rig.upstream.push(answer_with(turn.answer));
      const testing::TestResponse r = rig.post(with_previous(turn.body, previous));
      ASSERT_EQ(r.status, 200u) << r.body;
      // The turn's id feeds the next turn's "{prev}", and after the loop the compact and direct
      // bodies.
      previous = json_of(r.body)["id"];
    }
    const testing::TestResponse compacted =
        rig.request("POST", "/v1/responses/compact", with_previous(c.compact, previous));
    ASSERT_EQ(compacted.status, 200u) << compacted.body;
    const json::Value output = json_of(compacted.body)["output"];
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back()["type"], "compaction");
    // Every output item but the last must be a user message; the last must be the compaction item.
    for (std::size_t i = 0; i + 1 < output.size(); ++i) EXPECT_EQ(output[i]["role"], "user") << output[i];

    json::Value input = output;
    input.push_back(json_of(R"({"role":"user","content":"third"})"));
    // The round trip names no previous response or conversation, so everything the upstream gets
    // must come from the output items and "third".
    const std::string round_trip = R"({"model":"m","instructions":"be brief","input":)" + json::to_string(input) + "}";
    rig.upstream.push(answer_with(R"({"role":"assistant","content":"ok"})"));
    ASSERT_EQ(rig.post(round_trip).status, 200u);
    rig.upstream.push(answer_with(R"({"role":"assistant","content":"ok"})"));
    ASSERT_EQ(rig.post(with_previous(c.direct, previous)).status, 200u);
    // Each turn made one upstream request and the compaction none, so index turns.size() is the
    // round trip and the next one is the direct continuation.
    const json::Value sent = sent_chat(rig, c.turns.size());
    EXPECT_EQ(testing::chat_lines(json::Value{{"messages", sent}}), c.want);
    // The direct continuation without compaction must send exactly the same messages.
    EXPECT_EQ(sent, sent_chat(rig, c.turns.size() + 1));
    // At least one message must still carry reasoning_content, so the reasoning survives
    // compaction.
    EXPECT_NE(json::to_string(sent).find(R"("reasoning_content":")"), std::string::npos) << sent;

    // A new rig that holds none of these turns must send the same messages from the round-trip
    // body alone.
    testing::GatewayRig restarted;
    restarted.upstream.push(answer_with(R"({"role":"assistant","content":"ok"})"));
    ASSERT_EQ(restarted.post(round_trip).status, 200u);
    EXPECT_EQ(sent_chat(restarted, 0), sent);
  }
}

// A compaction item that does not read is refused before anything is
// stored or sent upstream, streamed or not.
TEST(CompactResponse, AnUnreadableCompactionItemIsRefusedByTheCreateRoute) {
  testing::GatewayRig rig;
  // Both the blocking and the streamed create route must refuse the item with the same 400 body.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    const testing::TestResponse r =
        rig.post(std::string(R"({"model":"m","conversation":"conv_1","stream":)") + (streamed ? "true" : "false") +
                 R"(,"input":[{"role":"user","content":"x"},)"
                 R"({"type":"compaction","id":"cmp_bad","encrypted_content":"eyJ2IjoxfQ"}]})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(json_of(r.body),
              json_of(R"({"error":{"code":"invalid_request_error","message":"Compaction item 'cmp_bad' cannot be )"
                      R"(read: its encrypted_content is not base64.",)"
                      R"("param":"input","type":"invalid_request_error"}})"));
  }
  // No upstream request was made, no response stored, and conv_1 got no items, so the refusal
  // happens before any of them.
  EXPECT_TRUE(rig.upstream.requests().empty());
  EXPECT_EQ(rig.sessions().sizes().responses, 0u);
  EXPECT_TRUE(rig.sessions().get_conversation_items("conv_1").empty());
}

// A compaction's output, taken in by each route that takes input items,
// is the items it carries: sent back with the chain it compacted, each
// goes once (the chain holds them); compacted again with that chain, each
// is compacted once; a conversation created from it holds the items and
// sends them; a token count counts them, not the text of the compaction.
TEST(CompactResponse, EveryRouteTakesTheOutputInAsTheItemsItCarries) {
  testing::GatewayRig rig;
  // Two replies are queued in order: the first turn gets the text and tool call, the second turn
  // gets "It is sunny".
  rig.upstream.push(answer_with(R"({"role":"assistant","content":"Let me look.","reasoning_content":"look it up",)"
                                R"("tool_calls":[{"id":"call_w","type":"function","function":{"name":"weather",)"
                                R"("arguments":"{}"}}]})"));
  rig.upstream.push(answer_with(R"({"role":"assistant","content":"It is sunny"})"));
  testing::TestResponse r =
      rig.post(R"({"model":"m","tools":[{"type":"function","name":"weather"}],"input":"weather?"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The second turn answers call_w on the first turn's chain; its id becomes `chain`.
  r = rig.post(R"({"model":"m","previous_response_id":")" + json_of(r.body)["id"].get<std::string>() +
               R"(","input":[{"type":"function_call_output","call_id":"call_w","output":"sunny"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string chain = json_of(r.body)["id"];
  // The chain is compacted with no input of its own.
  r = rig.request("POST", "/v1/responses/compact", R"({"model":"m","previous_response_id":")" + chain + R"("})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json::Value compacted = json_of(r.body);
  const std::string output = json::to_string(compacted["output"]);
  const std::vector<std::string> want = {"system:be brief", "user:weather?", "assistant:Let me look.[call_w]",
                                         "tool(call_w):sunny", "assistant:It is sunny", "user:third"};
  const auto last_sent = [&rig] {
    return testing::chat_lines(json_of(rig.upstream.requests().back().body));
  };
  std::string third = output;
  // Inserting before the last character, the closing bracket, appends a user message "third" to
  // the output list.
  third.insert(third.size() - 1, R"(,{"role":"user","content":"third"})");

  // Sent back with its chain.
  rig.upstream.push(answer_with(R"({"role":"assistant","content":"ok"})"));
  // Sent back on its chain, the carried items the chain already holds are not repeated; the
  // upstream gets the same messages as an uncompacted third turn.
  r = rig.post(R"({"model":"m","instructions":"be brief","previous_response_id":")" + chain + R"(","input":)" +
               third + "}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(last_sent(), want);

  // Compacted again with its chain.
  r = rig.request("POST", "/v1/responses/compact",
                  R"({"model":"m","previous_response_id":")" + chain + R"(","input":)" + output + "}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json_of(r.body)["input"], compacted["input"]);

  // A conversation created from it.
  r = rig.request("POST", "/v1/conversations", R"({"id":"conv_c","items":)" + output + "}");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Creating a conversation from the output stores the carried items, equal to the compaction's
  // input list.
  EXPECT_EQ(json::Value(rig.sessions().get_conversation_items("conv_c")), compacted["input"]);
  rig.upstream.push(answer_with(R"({"role":"assistant","content":"ok"})"));
  r = rig.post(R"({"model":"m","instructions":"be brief","conversation":"conv_c","input":"third"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(last_sent(), want);

  // Counted.
  const auto count = [&rig](const std::string& input) {
    const testing::TestResponse counted =
        rig.request("POST", "/v1/responses/input_tokens", R"({"model":"gpt-4o","input":)" + input + "}");
    EXPECT_EQ(counted.status, 200u) << counted.body;
    return json_of(counted.body)["input_tokens"].get<std::uint64_t>();
  };
  // The output and the carried items must give the same count, so the compaction item counts as
  // its items and not as the text of its encrypted_content.
  EXPECT_EQ(count(output), count(json::to_string(compacted["input"])));
}

// The history's copy of a message and an edit of it under its id, on a
// chain or a conversation: compaction and the token count take them as a
// turn on that history does, and the compaction's output names each of its
// items by one id, so that sent back (stored or not) it is taken in again
// and the model reads the copy, then the edit.
TEST(CompactResponse, ACopyAndAnEditUnderOneIdAreTakenAsATurnTakesThem) {
  const std::string copy_and_edit =
      R"([{"id":"m1","role":"user","content":"hello"},{"id":"m1","role":"user","content":"hello EDITED"}])";
  for (const bool chain : {true, false}) {
    SCOPED_TRACE(chain ? "chain" : "conversation");
    testing::GatewayRig rig;
    // Every upstream request gets this reply, so no per-request queueing is needed.
    rig.upstream.set_default(answer_with(R"({"role":"assistant","content":"ok"})"));
    testing::TestResponse r = rig.post(std::string(R"({"model":"m",)") + (chain ? "" : R"("conversation":"conv_e",)") +
                                       R"("input":[{"id":"m1","role":"user","content":"hello"}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string on = chain ? R"("previous_response_id":")" + json_of(r.body)["id"].get<std::string>() + R"(",)"
                                 : std::string(R"("conversation":"conv_e",)");
    const std::string body = R"({"model":"gpt-4o",)" + on + R"("input":)" + copy_and_edit + "}";

    // The token count must accept the same body that compaction takes.
    r = rig.request("POST", "/v1/responses/input_tokens", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    r = rig.request("POST", "/v1/responses/compact", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    const json::Value compacted = json_of(r.body);
    std::map<std::string, std::set<std::string>> texts;  // by id, over the folded items
    // Groups the distinct content texts by id over the items that have content.
    for (const json::Value& item : compacted["input"]) {
      if (item.contains("content")) texts[item["id"]].insert(json::to_string(item["content"]));
    }
    // Each id must name one content, so in the compaction's input the copy and the edit no longer
    // share an id.
    for (const auto& [id, under] : texts) EXPECT_EQ(under.size(), 1u) << id << ": " << compacted["input"];

    // Resent with and without store, the output plus "next" must reach the upstream as the copy,
    // the answer, the edit and the new message, in that order.
    for (const bool store : {true, false}) {
      SCOPED_TRACE(store ? "stored" : "not stored");
      std::string input = json::to_string(compacted["output"]);
      input.insert(input.size() - 1, R"(,{"role":"user","content":"next"})");
      r = rig.post(std::string(R"({"model":"m","store":)") + (store ? "true" : "false") + R"(,"input":)" + input + "}");
      ASSERT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(testing::chat_lines(json_of(rig.upstream.requests().back().body)),
                (std::vector<std::string>{"user:hello", "assistant:ok", "user:hello EDITED", "user:next"}));
    }
  }
}

// A compaction of a previous response that a chain could not continue
// (unknown, deleted, kept without a turn: answered without `store`,
// failed, still being answered) is refused as that chain is, word for
// word, and stores nothing.
TEST(CompactResponse, APreviousResponseAChainWouldRefuseIsRefusedAlike) {
  testing::GatewayRig rig;
  rig.upstream.push(answer_with(R"({"role":"assistant","content":"ok"})"));
  // Answered with store false, so no turn is kept for this id.
  const testing::TestResponse unstored = rig.post(R"({"model":"m","store":false,"input":"kept nowhere"})");
  ASSERT_EQ(unstored.status, 200u) << unstored.body;
  rig.upstream.push(answer_with(R"({"role":"assistant","content":"ok"})"));
  const testing::TestResponse deleted = rig.post(R"({"model":"m","input":"deleted"})");
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  const std::string deleted_id = json_of(deleted.body)["id"];
  // Deleted once answered, so its id no longer names a stored turn.
  ASSERT_EQ(rig.request("DELETE", "/v1/responses/" + deleted_id).status, 200u);
  // A 500 from upstream makes the streamed turn fail; its id is read from the response.failed
  // event's data line.
  rig.upstream.push(FakeReply::json(500, "boom"));
  const testing::TestResponse failed = rig.post(R"({"model":"m","input":"fails","stream":true})");
  const std::string marker = "event: response.failed\ndata: ";
  const auto at = failed.body.find(marker);
  ASSERT_NE(at, std::string::npos) << failed.body;
  const std::string failed_id = json_of(failed.body.substr(at + marker.size(),
                                                           failed.body.find('\n', at + marker.size()) - at -
                                                               marker.size()))["response"]["id"];
  // The upstream never answers, so this background turn stays in progress for the loop below.
  rig.upstream.push(FakeReply::hang());
  const testing::TestResponse running = rig.post(R"({"model":"m","input":"hi","background":true})");
  ASSERT_EQ(running.status, 200u) << running.body;
  const std::string running_id = json_of(running.body)["id"];
  ASSERT_TRUE(rig.wait_for_status(running_id, "in_progress"));
  // Waits until all four turns have reached the upstream, so the count checked after the loop is
  // stable.
  ASSERT_TRUE(rig.upstream.wait_for_requests(4));

  // Counts stored responses now, so the check after the loop covers only the refused requests.
  const std::size_t stored = rig.sessions().sizes().responses;
  // Besides the four turns, an id that never existed is also tried.
  for (const std::string& id : {std::string("resp_unknown"), json_of(unstored.body)["id"].get<std::string>(),
                                deleted_id, failed_id, running_id}) {
    SCOPED_TRACE(id);
    const testing::TestResponse chained =
        rig.post(R"({"model":"m","previous_response_id":")" + id + R"(","input":"next"})");
    const testing::TestResponse compacted =
        rig.request("POST", "/v1/responses/compact", R"({"model":"m","previous_response_id":")" + id + R"(","input":"next"})");
    // The chained request is refused with 400, and the compaction must match it in status, content
    // type and body exactly.
    EXPECT_EQ(chained.status, 400u);
    EXPECT_EQ(compacted.status, chained.status);
    EXPECT_EQ(compacted.header("content-type"), chained.header("content-type"));
    EXPECT_EQ(compacted.body, chained.body);
    // The running turn is refused as not finished yet; every other id as not found.
    EXPECT_NE(compacted.body.find(id == running_id ? "is not finished yet" : "not found"), std::string::npos)
        << compacted.body;
  }
  // Neither route stored anything or sent anything upstream for any of these ids.
  EXPECT_EQ(rig.sessions().sizes().responses, stored);
  EXPECT_EQ(rig.upstream.requests().size(), 4u);
  // Aborting the hanging background job must succeed, so the job was still running when the loop
  // ran.
  EXPECT_TRUE(rig.state->background_jobs->abort(running_id));
}

}  // namespace
}  // namespace morlith::handlers
