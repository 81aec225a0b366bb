// The AI SDK's streamText against the real executable: it reads every
// event of the gateway's streams with its own schema, so each answer ends
// as the SDK's application sees it: finish reason, text, reasoning, tool
// calls, the response id, the usage's details, and errors only where the
// upstream failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_upstream.hpp"

namespace morlith::testing {
namespace {

std::string chunk(std::string_view delta) { return R"({"choices":[{"index":0,"delta":)" + std::string(delta) + "}]}"; }

std::string call(std::string_view index, std::string_view id, std::string_view word) {
  return R"({"index":)" + std::string(index) + R"(,"id":")" + std::string(id) +
         R"(","type":"function","function":{"name":"lookup","arguments":"{\"q\":\")" + std::string(word) + R"(\"}"}})";
}

// The streamed answer to each prompt of the script, by its last message.
FakeReply ai_sdk_stream_answer(const RecordedRequest& request) {
  auto body = json::parse(request.body);
  if (!body || !body->contains("messages")) return FakeReply::json(400, "bad request");
  const json::Value& last = (*body)["messages"].back();
  if (last["role"] == "tool") return FakeReply::sse({chunk(R"({"content":"found it"})")});
  const std::string said = last["content"].is_string() ? last["content"].get<std::string>() : "";
  if (said == "reason and answer") {
    return FakeReply::sse({chunk(R"({"reasoning_content":"let me "})"), chunk(R"({"reasoning_content":"think"})"),
                           chunk(R"({"content":"Hello "})"), chunk(R"({"content":"there"})"),
                           R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":9,"total_tokens":20,)"
                           R"("prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":7}}})"});
  }
  if (said == "look it up") return FakeReply::sse({chunk(R"({"tool_calls":[)" + call("0", "call_1", "cobalt") + "]}")});
  if (said == "two calls") {
    return FakeReply::sse(
        {chunk(R"({"tool_calls":[)" + call("0", "call_1", "a") + "," + call("1", "call_2", "b") + "]}")});
  }
  if (said == "cut off") return FakeReply::sse({chunk(R"({"content":"Hel"})")}, false);
  return FakeReply::json(500, "upstream broke");
}

TEST(AiSdk, StreamTextReadsEveryAnswerOfTheGateway) {
  ASSERT_TRUE(sdk_installed("ai")) << "the AI SDK is missing: run scripts/setup";
  FakeUpstream upstream;
  upstream.set_handler(ai_sdk_stream_answer);
  ScriptGateway gateway(upstream.url("/v1"));
  ASSERT_TRUE(gateway.serving()) << gateway.output();
  auto run = gateway.run("ai_sdk_stream.cjs");
  ASSERT_TRUE(run.has_value()) << run.error();
  json::Value& seen = *run;

  struct Case {
    const char* name;
    json::Value finish;
    json::Value raw_finish;  // the reason an incomplete response gave
    json::Value text;
    json::Value reasoning;
    json::Value tool_calls;
    int steps;
    json::Value reasoning_tokens;
  };
  const Case cases[] = {
      {"reasoning", "stop", nullptr, "Hello there", "let me think", json::Value::array(), 1, 7},
      {"tool_loop", "stop", nullptr, "found it", nullptr, {R"(lookup({"q":"cobalt"}))"}, 2, nullptr},
      // Two calls, one allowed: the one call the stream announced, and the
      // reason the response was cut.
      {"max_tool_calls", "tool-calls", "max_tool_calls", "", nullptr, {R"(lookup({"q":"a"}))"}, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value& s = seen[c.name];
    EXPECT_EQ(s["errors"], json::Value::array()) << json::to_string(s);
    EXPECT_EQ(s["parts"].contains("error"), false);
    EXPECT_EQ(s["finish"], c.finish);
    EXPECT_EQ(s["raw_finish"], c.raw_finish);
    EXPECT_EQ(s["text"], c.text);
    EXPECT_EQ(s["reasoning"], c.reasoning);
    EXPECT_EQ(s["tool_calls"], c.tool_calls);
    EXPECT_EQ(s["steps"], c.steps);
    EXPECT_TRUE(s["response_id"].get<std::string>().starts_with("resp_"));
    EXPECT_EQ(s["stored"], true);  // the id the stream gave names the stored response
    EXPECT_EQ(s["reasoning_tokens"], c.reasoning_tokens);
  }
  EXPECT_EQ(seen["reasoning"]["cached_tokens"], 3);

  // The upstream fails before any output: the SDK ends the stream with one
  // error part carrying the upstream's status and words (its finish reason
  // rejects). A stream the upstream cut off after some text ends in that
  // error too, with the finish reason "error", never as a complete answer.
  const json::Value& failed = seen["failed"];
  EXPECT_EQ(failed["parts"], (json::Value{"start", "error"})) << json::to_string(failed);
  EXPECT_EQ(failed["errors"], json::Value::array({"upstream 500: upstream broke"}));
  EXPECT_TRUE(failed["finish"].is_null());
  const json::Value& cut = seen["cut"];
  EXPECT_EQ(cut["errors"], json::Value::array({"upstream stream ended before [DONE]"})) << json::to_string(cut);
  EXPECT_EQ(cut["finish"], "error");
  EXPECT_EQ(cut["text"], "Hel");

  EXPECT_EQ(gateway.stop(), 0);
}

}  // namespace
}  // namespace morlith::testing
