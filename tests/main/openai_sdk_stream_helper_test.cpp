// The official openai SDK's accumulating stream helper (responses.stream()
// with finalResponse() or its events) against the real executable: live,
// cached and replayed streams resolve to the blocking answer's output.

#include <gtest/gtest.h>

#include "child.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_upstream.hpp"

namespace morlith::testing {
namespace {

// The upstream's answer to each input of the script, blocking or streamed.
FakeReply stream_helper_answer(const RecordedRequest& request) {
  const bool streamed = request.body.find(R"("stream":true)") != std::string::npos;
  auto has = [&](std::string_view text) { return request.body.find(text) != std::string::npos; };
  if (has("fail please")) return FakeReply::json(500, "upstream broke");
  if (has("use client tools")) {
    const std::string calls =
        R"([{"index":0,"id":"call_e","type":"function","function":{"name":"mcp__everything__echo","arguments":"{\"message\":\"hi\"}"}},)"
        R"({"index":1,"id":"call_s","type":"function","function":{"name":"tool_search","arguments":"{\"query\":\"echo\"}"}}])";
    if (streamed) return FakeReply::sse({R"({"choices":[{"index":0,"delta":{"tool_calls":)" + calls + "}}]}"});
    return FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":)" +
                                    calls + "}}]}");
  }
  if (has("call a tool")) {
    if (streamed) {
      return FakeReply::sse(
          {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"lookup","arguments":"{\"q\":"}}]}}]})",
           R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})"});
    }
    return FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"",)"
                                R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}}]}}]})");
  }
  const bool reasoning = has("reason and text");
  if (streamed) {
    std::vector<std::string> chunks;
    if (reasoning) {
      chunks.push_back(R"({"choices":[{"index":0,"delta":{"reasoning_content":"let me "}}]})");
      chunks.push_back(R"({"choices":[{"index":0,"delta":{"reasoning_content":"think"}}]})");
    }
    chunks.push_back(R"({"choices":[{"index":0,"delta":{"content":"Hello "}}]})");
    chunks.push_back(R"({"choices":[{"index":0,"delta":{"content":"there"}}]})");
    return FakeReply::sse(chunks);
  }
  return FakeReply::json(200, std::string(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hello there")") +
                                  (reasoning ? R"(,"reasoning_content":"let me think")" : "") + "}}]}");
}

TEST(OpenAiSdk, StreamHelperResolvesToTheBlockingAnswer) {
  ASSERT_TRUE(sdk_installed()) << "the openai SDK is missing: run scripts/setup";
  FakeUpstream upstream;
  upstream.set_handler(stream_helper_answer);
  ScriptGateway gateway(upstream.url("/v1"));
  ASSERT_TRUE(gateway.serving()) << gateway.output();
  auto run = gateway.run("openai_sdk_stream_helper.cjs");
  ASSERT_TRUE(run.has_value()) << run.error();
  json::Value& seen = *run;

  struct Case {
    const char* input;
    json::Value types;
    json::Value summaries;
    json::Value annotations;
  };
  const Case cases[] = {
      {"reason and text", {"reasoning", "message"}, json::Value::array({json::Value{"let me think"}}), {0}},
      {"text only", {"message"}, json::Value::array(), {0}},
      {"call a tool", {"function_call"}, json::Value::array(), json::Value::array()},
      {"use client tools", {"function_call", "tool_search_call"}, json::Value::array(), json::Value::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const json::Value& s = seen[c.input];
    EXPECT_EQ(s["types"], c.types);
    EXPECT_EQ(s["live"], true) << json::to_string(s);
    EXPECT_EQ(s["cached"], true);
    EXPECT_EQ(s["replay"], true);
    EXPECT_EQ(s["statuses"], (json::Value{"completed", "completed", "completed"}));
    EXPECT_EQ(s["summaries"], c.summaries);
    EXPECT_EQ(s["annotations"], c.annotations);
    EXPECT_EQ(s["event_types"].front(), "response.created");
    EXPECT_EQ(s["event_types"].back(), "response.completed");
  }
  EXPECT_EQ(seen["text only"]["output_text"], "Hello there");
  // What typed code reads of the calls: the namespace's tool under its own
  // name, the tool search's arguments as an object.
  EXPECT_EQ(json::to_string(seen["use client tools"]["calls"]),
            R"([["mcp__everything","echo","{\"message\":\"hi\"}"],["client",{"query":"echo"}]])");
  const json::Value& failed = seen["failed"];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["code"], "server_error");
  EXPECT_EQ(failed["stored_status"], "failed");
  EXPECT_EQ(failed["replayed_status"], "failed");

  // Each kind was fetched twice (blocking and live), the repeat came from the cache.
  EXPECT_EQ(upstream.requests().size(), 9u);
  EXPECT_EQ(gateway.stop(), 0);
}

}  // namespace
}  // namespace morlith::testing
