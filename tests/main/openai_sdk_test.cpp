// The real executable driven by a real Responses client: the official
// openai npm SDK (installed by scripts/setup) against the gateway, which
// calls the fake upstream.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "child.hpp"
#include "json/reader.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"

namespace morlith::testing {
namespace {

FakeReply upstream_answer(const RecordedRequest& request) {
  if (request.body.find(R"("stream":true)") != std::string::npos) {
    return FakeReply::sse({R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"ok"}}]})",
                           R"({"choices":[{"index":0,"delta":{"content":"Streamed "}}]})",
                           R"({"choices":[{"index":0,"delta":{"content":"words"}}]})",
                           R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})"});
  }
  return FakeReply::json(200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
                              R"({"role":"assistant","content":"Hi there","reasoning_content":"brief thought"},)"
                              R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
}

TEST(OpenAiSdk, BlockingStreamedAndReplayedAnswersParse) {
  ASSERT_TRUE(sdk_installed()) << "the openai SDK is missing: run scripts/setup";
  FakeUpstream upstream;
  upstream.set_handler(upstream_answer);

  ScriptGateway gateway(upstream.url("/v1"), {"--model-map", R"({"gpt-client":"deep-up"})"});
  ASSERT_TRUE(gateway.serving()) << gateway.output();
  auto run = gateway.run("openai_sdk_client.cjs");
  ASSERT_TRUE(run.has_value()) << run.error();
  json::Value& seen = *run;

  const json::Value& blocking = seen["blocking"];
  EXPECT_EQ(blocking["status"], "completed");
  EXPECT_EQ(blocking["model"], "deep-up");
  EXPECT_EQ(blocking["output_text"], "Hi there");
  EXPECT_EQ(std::string(blocking["id"]).rfind("resp_", 0), 0u);
  EXPECT_EQ(blocking["types"], (json::Value{"reasoning", "message"}));

  for (const char* name : {"streamed", "other", "replay"}) {
    SCOPED_TRACE(name);
    const json::Value& streamed = seen[name];
    EXPECT_EQ(streamed["first"], "response.created");
    EXPECT_EQ(streamed["last"], "response.completed");
    EXPECT_EQ(streamed["deltas"], "Streamed words");
    EXPECT_EQ(streamed["status"], "completed");
    EXPECT_EQ(streamed["output_text"], "Streamed words");
  }

  // The replay was answered from the cache: three upstream calls for four requests.
  EXPECT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(gateway.stop(), 0);
}

}  // namespace
}  // namespace morlith::testing
