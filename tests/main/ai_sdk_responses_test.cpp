// The AI SDK's Responses provider against the real executable: chats that
// send their history back by reference, a tool loop with its reasoning sent
// back, a turn chained on a replayed answer and a named tool choice reach
// the upstream as the conversation they are.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/chat_lines.hpp"
#include "support/fake_upstream.hpp"

namespace morlith::testing {
namespace {

using Messages = std::vector<std::string>;

// One answer of the fake upstream, blocking or streamed.
struct AiSdkAnswer {
  std::string text;
  std::string reasoning;
  std::string call;  // the name of a function called as call_1, with {"q":"cobalt"}
};

FakeReply ai_sdk_reply(const AiSdkAnswer& a, bool streamed) {
  const std::string call =
      R"({"index":0,"id":"call_1","type":"function","function":{"name":")" + a.call + R"(","arguments":"{\"q\":\"cobalt\"}"}})";
  if (streamed) {
    std::vector<std::string> chunks;
    if (!a.reasoning.empty()) {
      chunks.push_back(R"({"choices":[{"index":0,"delta":{"reasoning_content":)" + json::to_string(json::Value(a.reasoning)) + "}}]}");
    }
    if (!a.text.empty()) {
      chunks.push_back(R"({"choices":[{"index":0,"delta":{"content":)" + json::to_string(json::Value(a.text)) + "}}]}");
    }
    if (!a.call.empty()) chunks.push_back(R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + call + "]}}]}");
    return FakeReply::sse(chunks);
  }
  json::Value message = {{"role", "assistant"}, {"content", a.text}};
  if (!a.reasoning.empty()) message["reasoning_content"] = a.reasoning;
  std::string body = R"({"choices":[{"index":0,"message":)" + json::to_string(message) + "}]}";
  if (!a.call.empty()) {
    message["tool_calls"] = json::Value::array({*json::parse(call)});
    body = R"({"choices":[{"index":0,"message":)" + json::to_string(message) + "}]}";
  }
  return FakeReply::json(200, body);
}

// A strict upstream: a named tool choice in any other than the Chat
// Completions form is refused, as such upstreams do; otherwise the answer
// depends on the conversation's last message.
FakeReply ai_sdk_upstream_answer(const RecordedRequest& request) {
  auto parsed = json::parse(request.body);
  if (!parsed) return FakeReply::json(400, R"({"error":{"message":"bad JSON"}})");
  const json::Value& body = *parsed;
  if (body.contains("tool_choice") && body["tool_choice"].is_object() && !body["tool_choice"].contains("function")) {
    return FakeReply::json(400, R"({"error":{"message":"Missing required parameter: 'tool_choice.function'.",)"
                                R"("type":"invalid_request_error","param":"tool_choice.function"}})");
  }
  const bool streamed = body.value("stream", false);
  const json::Value& last = body["messages"].back();
  if (last["role"] == "tool") return ai_sdk_reply({"found it", "", ""}, streamed);
  const std::string said = last["content"].is_string() ? last["content"].get<std::string>() : "";
  auto has = [&](std::string_view text) { return said.find(text) != std::string::npos; };
  if (has("the word is cobalt")) return ai_sdk_reply({"Noted.", "remember it", ""}, streamed);
  if (has("which word?")) return ai_sdk_reply({"cobalt", "", ""}, streamed);
  if (has("look it up")) return ai_sdk_reply({"", "I will look it up", "lookup"}, streamed);
  if (has("replay me")) return ai_sdk_reply({"said once", "", ""}, streamed);
  if (has("what did you say?")) return ai_sdk_reply({"said it", "", ""}, streamed);
  if (has("choose lookup")) return ai_sdk_reply({"", "", "lookup"}, streamed);
  return FakeReply::json(500, "unexpected request");
}

// The upstream requests whose last message holds `text`, parsed.
std::vector<json::Value> requests_ending_with(const FakeUpstream& upstream, std::string_view text) {
  std::vector<json::Value> out;
  for (const RecordedRequest& request : upstream.requests()) {
    auto sent = json::parse(request.body);
    if (!sent || !sent->contains("messages") || (*sent)["messages"].empty()) continue;
    const json::Value& last = (*sent)["messages"].back();
    if (last["content"].is_string() && last["content"].get<std::string>().find(text) != std::string::npos) {
      out.push_back(std::move(*sent));
    }
  }
  return out;
}

TEST(AiSdk, ResponsesProviderConversationsReachTheUpstreamWhole) {
  ASSERT_TRUE(sdk_installed("ai")) << "the AI SDK is missing: run scripts/setup";
  FakeUpstream upstream;
  upstream.set_handler(ai_sdk_upstream_answer);
  ScriptGateway gateway(upstream.url("/v1"));
  ASSERT_TRUE(gateway.serving()) << gateway.output();
  auto run = gateway.run("ai_sdk_responses.cjs");
  ASSERT_TRUE(run.has_value()) << run.error();
  json::Value& seen = *run;

  // Two-turn chats: the SDK names the first answer's reasoning and message
  // by reference; the upstream receives them as the assistant's turn.
  for (const char* mode : {"blocking", "streamed"}) {
    SCOPED_TRACE(mode);
    const json::Value& chat = seen[std::string("chat_") + mode];
    EXPECT_EQ(chat["first"], "Noted.");
    EXPECT_EQ(chat["second"], "cobalt");
    EXPECT_EQ(chat["input_types"], (json::Value{"message", "item_reference", "item_reference", "message"}));
    const auto second = requests_ending_with(upstream, "which word?");
    const std::string first_words = std::string(mode) + ": the word is cobalt";
    const json::Value* turn = nullptr;
    for (const json::Value& r : second) {
      if (r["messages"][0]["content"] == first_words) turn = &r;
    }
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(chat_lines(*turn), (Messages{"user:" + first_words, "assistant:Noted.", "user:which word?"}));
    EXPECT_EQ((*turn)["messages"][1]["reasoning_content"], "remember it");
  }

  // The tool loop: the reasoning that led to the call reaches the upstream
  // with the call, never as the user's words, whether the SDK sends it back
  // by reference (store on) or keeps it back (store off: the gateway's
  // remembered reasoning fills in).
  for (const bool store : {true, false}) {
    SCOPED_TRACE(store);
    const json::Value& loop = seen[store ? "tool_loop_stored" : "tool_loop_unstored"];
    EXPECT_EQ(loop["text"], "found it");
    EXPECT_EQ(loop["steps"], 2);
    EXPECT_EQ(loop["looked"], json::Value::array({"cobalt"}));
    EXPECT_EQ(loop["input_types"], store ? (json::Value{"message", "item_reference", "function_call", "function_call_output"})
                                         : (json::Value{"message", "function_call", "function_call_output"}));
    const std::string prompt = std::string("look it up (store ") + (store ? "true" : "false") + ")";
    std::vector<json::Value> answered;
    for (const RecordedRequest& request : upstream.requests()) {
      auto sent = json::parse(request.body);
      if (sent && request.body.find(prompt) != std::string::npos && sent->at("messages").back()["role"] == "tool") {
        answered.push_back(std::move(*sent));
      }
    }
    ASSERT_EQ(answered.size(), 1u);
    const Messages sent = chat_lines(answered[0]);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "user:" + prompt);
    // The upstream names both loops' calls "call_1": the first keeps it,
    // the second (unstored) gets an id of its own, which its tool answer
    // names too.
    ASSERT_TRUE(sent[1].starts_with("assistant:[") && sent[1].ends_with("]")) << sent[1];
    const std::string call_id = sent[1].substr(11, sent[1].size() - 12);
    if (store) {
      EXPECT_EQ(call_id, "call_1");
    } else {
      EXPECT_TRUE(call_id.starts_with("resp_")) << call_id;
    }
    EXPECT_TRUE(sent[2].starts_with("tool(" + call_id + "):")) << sent[2];
    EXPECT_NE(sent[2].find("definition of cobalt"), std::string::npos) << sent[2];
    EXPECT_EQ(answered[0]["messages"][1]["reasoning_content"], "I will look it up");
  }

  // A turn chained on the answer the gateway replayed from its cache.
  EXPECT_EQ(seen["replay_chain"]["distinct_ids"], true);
  EXPECT_EQ(seen["replay_chain"]["text"], "said it");
  EXPECT_EQ(requests_ending_with(upstream, "replay me").size(), 1u);  // the second came from the cache
  const auto chained = requests_ending_with(upstream, "what did you say?");
  ASSERT_EQ(chained.size(), 1u);
  EXPECT_EQ(chat_lines(chained[0]), (Messages{"user:replay me", "assistant:said once", "user:what did you say?"}));

  // A named tool choice reaches the strict upstream in its Chat form.
  EXPECT_EQ(seen["tool_choice"]["sent"], (json::Value{{"type", "function"}, {"name", "lookup"}}));
  EXPECT_EQ(seen["tool_choice"]["calls"], json::Value::array({"lookup"}));
  const auto chose = requests_ending_with(upstream, "choose lookup");
  ASSERT_EQ(chose.size(), 1u);
  EXPECT_EQ(chose[0]["tool_choice"], (json::Value{{"type", "function"}, {"function", {{"name", "lookup"}}}}));

  EXPECT_EQ(gateway.stop(), 0);
}

}  // namespace
}  // namespace morlith::testing
