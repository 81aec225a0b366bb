// Compaction and input-token counting through the real executable: what a
// compaction folds from the responses and conversations the gateway stored,
// counts against the package's encodings, the refusals, and the openai
// SDK's own calls. Neither route reaches the upstream.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "child.hpp"
#include "json/reader.hpp"
#include "support/chat_lines.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"

namespace morlith::testing {
namespace {

namespace fs = std::filesystem;

fs::path made_dir(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

struct TokenRoutesGateway {
  TempDir root;
  fs::path home = made_dir(root.path() / "home");
  std::uint16_t port = free_port();
  Child child;
  explicit TokenRoutesGateway(const std::string& upstream)
      : child({{"--port", std::to_string(port), "--upstream", upstream, "--client-api-key", std::string(kKey),
                "--model-map", R"({"gpt-client":"deep-up"})"},
               {{"HOME", home.string()}, {"NO_COLOR", "1"}},
               root.path()}) {
    EXPECT_TRUE(child.wait_for_output("graceful shutdown: draining")) << child.out() << child.err();
  }
  ~TokenRoutesGateway() {
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
  TestResponse post(const std::string& target, std::string_view body, bool authorized = true) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (authorized) headers.emplace_back("Authorization", "Bearer " + std::string(kKey));
    return http_request(port, "POST", target, headers, body);
  }
};

// The texts of an item list: each item's role and its first content text.
std::vector<std::string> texts(const json::Value& items) {
  std::vector<std::string> out;
  for (const json::Value& item : items) {
    std::string text;
    if (item.contains("content") && item["content"].is_array() && !item["content"].empty()) {
      text = item["content"][0].value("text", "");
    }
    out.push_back(item.value("role", "?") + ":" + text);
  }
  return out;
}

TEST(TokenRoutes, CompactionFoldsStoredInputsAndConversationItems) {
  FakeUpstream upstream;
  upstream.push(FakeReply::json(200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
                                     R"({"role":"assistant","content":"the answer"},"finish_reason":"stop"}],)"
                                     R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"));
  TokenRoutesGateway gateway(upstream.url("/v1"));
  const TestResponse created =
      gateway.post("/v1/responses", R"({"model":"gpt-client","conversation":"conv_e2e","input":"first question"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string response_id = json_of(created.body)["id"];

  // The conversation holds the request's input and the answer's output.
  const TestResponse by_conversation =
      gateway.post("/v1/responses/compact", R"({"model":"gpt-client","conversation":"conv_e2e","input":"next"})");
  ASSERT_EQ(by_conversation.status, 200u) << by_conversation.body;
  const json::Value folded = json_of(by_conversation.body);
  EXPECT_EQ(texts(folded["input"]),
            (std::vector<std::string>{"user:first question", "assistant:the answer", "user:next"}));
  EXPECT_EQ(folded["model"], "gpt-client");  // the model map is not applied
  EXPECT_EQ(folded["object"], "response.compacted");

  // A previous response contributes its turns as a request chained on it
  // would send them, its answer included; it wins over the conversation.
  const TestResponse by_previous = gateway.post(
      "/v1/responses/compact",
      R"({"model":"gpt-client","previous_response_id":")" + response_id + R"(","conversation":"conv_e2e","input":"next"})");
  ASSERT_EQ(by_previous.status, 200u) << by_previous.body;
  EXPECT_EQ(texts(json_of(by_previous.body)["input"]),
            (std::vector<std::string>{"user:first question", "assistant:the answer", "user:next"}));

  // A compaction continues from an earlier compaction's stored items.
  const std::string folded_id = folded["id"];
  const TestResponse chained = gateway.post(
      "/v1/responses/compact", R"({"model":"gpt-client","previous_response_id":")" + folded_id + R"(","input":"third"})");
  ASSERT_EQ(chained.status, 200u) << chained.body;
  EXPECT_EQ(texts(json_of(chained.body)["input"]),
            (std::vector<std::string>{"user:first question", "assistant:the answer", "user:next", "user:third"}));

  const TestResponse refused = gateway.post("/v1/responses/compact", R"({"input":"no model"})");
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(refused.header("content-type").value_or("").substr(0, 10), "text/plain");
  EXPECT_NE(refused.body.find("missing field `model`"), std::string::npos) << refused.body;
  EXPECT_EQ(gateway.post("/v1/responses/compact", R"({"model":"m"})", false).status, 401u);
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST(TokenRoutes, InputTokensCountsAndRefusesOnlyBodiesThatAreNotJson) {
  FakeUpstream upstream;
  TokenRoutesGateway gateway(upstream.url("/v1"));
  struct Case {
    std::string body;
    unsigned status;
    std::string want;
  };
  // Counts as the tiktoken package gives them for o200k_base.
  const std::vector<Case> cases = {
      {R"({"model":"gpt-4o","input":"hello world"})", 200, R"({"input_tokens":2,"object":"response.input_tokens"})"},
      {R"({"model":"gpt-4o","instructions":"Be brief.","input":"hello world"})", 200,
       R"({"input_tokens":5,"object":"response.input_tokens"})"},
      {R"({"model":"gpt-4o","input":""})", 200, R"({"input_tokens":1,"object":"response.input_tokens"})"},
      {"{}", 200, R"({"input_tokens":1,"object":"response.input_tokens"})"},
      {"{", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const TestResponse r = gateway.post("/v1/responses/input_tokens", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.want);
    } else {
      EXPECT_EQ(r.header("content-type").value_or("").substr(0, 10), "text/plain");
      EXPECT_EQ(r.body, json::parse(c.body).error().to_string());
    }
  }
  EXPECT_EQ(gateway.post("/v1/responses/input_tokens", "{}", false).status, 401u);
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(TokenRoutes, OpenAiSdkCountsAndCompacts) {
  ASSERT_TRUE(sdk_installed()) << "the openai SDK is missing: run scripts/setup";
  FakeUpstream upstream;
  upstream.push(FakeReply::json(200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
                                     R"({"role":"assistant","content":"fourth"},"finish_reason":"stop"}],)"
                                     R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"));
  TokenRoutesGateway gateway(upstream.url("/v1"));
  const ShellOutput client = run_sdk_script("openai_sdk_token_routes.cjs", gateway.port, kKey, gateway.root.path());
  ASSERT_EQ(client.status, 0) << client.out << "\ngateway:\n" << gateway.child.out();
  const json::Value seen = json_of(client.out);
  EXPECT_EQ(seen["counted"], (json::Value{{"input_tokens", 5}, {"object", "response.input_tokens"}}));
  EXPECT_EQ(seen["bare"], (json::Value{{"input_tokens", 1}, {"object", "response.input_tokens"}}));
  const json::Value& compacted = seen["compacted"];
  EXPECT_EQ(compacted["object"], "response.compacted");
  EXPECT_EQ(compacted["status"], "completed");
  EXPECT_EQ(compacted["instructions"], "Keep it short.");
  EXPECT_EQ(texts(compacted["input"]), (std::vector<std::string>{"user:", "assistant:"}));
  EXPECT_EQ(compacted["input"][1]["content"], "second");
  // The output: the user's message, then the compaction item.
  ASSERT_EQ(compacted["output"].size(), 2u);
  EXPECT_EQ(compacted["output"][0]["content"], (json::Value{{{"text", "first"}, {"type", "input_text"}}}));
  EXPECT_EQ(compacted["output"][1]["type"], "compaction");
  // Sent back with a new message, it reaches the upstream as the whole
  // conversation, once.
  EXPECT_EQ(seen["followed"], "fourth");
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(chat_lines(json_of(requests[0].body)),
            (std::vector<std::string>{"user:first", "assistant:second", "user:third"}));
  EXPECT_EQ(seen["refused"], (json::Value{{"status", 422}}));
}

}  // namespace
}  // namespace morlith::testing
