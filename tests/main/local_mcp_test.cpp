// The real executable running a local MCP tool: the fake upstream asks for
// `local_mcp_call`, the gateway starts the npm "everything" server (installed
// by scripts/setup), streams the call and its output items, and shows the
// model the call and its result on the next turn.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "child.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/chat_lines.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"

namespace morlith::testing {
namespace {

// The gateway with the "everything" MCP server configured, on a fake upstream.
struct McpGateway {
  FakeUpstream up;
  TempDir root;
  std::uint16_t port = free_port();
  std::unique_ptr<Child> gateway;

  McpGateway() {
    const std::filesystem::path server = source_dir() / "third_party" / "npm" / "node_modules" /
                                         "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
    if (!std::filesystem::exists(server)) {
      ADD_FAILURE() << server << " is missing: run scripts/setup";
      return;
    }
    std::filesystem::create_directories(root.path() / "home");
    const std::string mcp_config =
        R"({"everything":{"label":"","command":"node","args":[)" + json::to_string(json::Value(server.string())) + "]}}";
    gateway = std::make_unique<Child>(ChildOptions{
        {"--port", std::to_string(port), "--upstream", up.url("/v1"), "--mcp-executor-config", mcp_config},
        {{"HOME", (root.path() / "home").string()}, {"NO_COLOR", "1"}},
        root.path()});
    if (!gateway->wait_for_output("graceful shutdown: draining")) {
      ADD_FAILURE() << gateway->out() << gateway->err();
      gateway.reset();
    }
  }
  ~McpGateway() {
    if (!gateway) return;
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0) << gateway->err();
  }

  [[nodiscard]] TestResponse post(const std::string& body) const {
    return http_request(port, "POST", "/v1/responses", {{"Content-Type", "application/json"}}, body);
  }
};

// The upstream's answer, streamed or blocking: a call of `local_mcp_call`
// for the server's tool `tool` with `arguments` (JSON text).
FakeReply mcp_call(std::string_view tool, std::string_view arguments, bool streamed = true) {
  const std::string call_arguments = R"({"server_label":"everything","tool":")" + std::string(tool) +
                                     R"(","arguments":)" + std::string(arguments) + "}";
  std::string escaped;
  json::append_string(escaped, call_arguments);
  const std::string call = R"({"id":"call_1","type":"function","function":{"name":"local_mcp_call","arguments":)" +
                           escaped + "}}";
  if (!streamed) {
    return FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
                                    call + "]}}]}");
  }
  return FakeReply::sse({R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,)" +
                             call.substr(1) + "]}}]}",
                         R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"});
}

FakeReply echo_call(const std::string& message, bool streamed = true) {
  return mcp_call("echo", R"({"message":")" + message + R"("})", streamed);
}

constexpr std::string_view kEverythingTool = R"("tools":[{"type":"mcp","server_label":"everything"}])";

// What the upstream got for the turn after "please echo": the question, the
// call `call_id` of `local_mcp_call`, its result as a tool message, and the
// next question.
void expect_call_and_result(const RecordedRequest& sent, const std::string& call_id) {
  const json::Value upstream = json::parse(sent.body).value_or(json::Value());
  const std::vector<std::string> lines = chat_lines(upstream);
  ASSERT_EQ(lines.size(), 4u) << sent.body;
  EXPECT_EQ(lines[0], "user:please echo");
  EXPECT_EQ(lines[1], "assistant:[" + call_id + "]");
  EXPECT_EQ(upstream["messages"][1]["tool_calls"][0]["function"]["name"], "local_mcp_call");
  EXPECT_TRUE(lines[2].starts_with("tool(" + call_id + "):")) << lines[2];
  EXPECT_NE(lines[2].find("Echo: hi from mcp"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "user:what did the tool say");
}

TEST(LocalMcp, StreamedRequestRunsTheServerAndEmitsItsOutput) {
  McpGateway g;
  ASSERT_TRUE(g.gateway);
  g.up.push(echo_call("from the model"));

  const std::string body = R"({"model":"m","input":"echo something","stream":true,)" + std::string(kEverythingTool) + "}";
  TestResponse r = g.post(body);
  ASSERT_EQ(r.status, 200u) << r.body;

  const std::vector<json::Value> events = sse_data(r.body);
  ASSERT_FALSE(events.empty()) << r.body;
  EXPECT_EQ(events.back()["type"], "response.completed") << r.body;
  std::vector<std::string> done;  // "<type>:<status>" of each finished item
  json::Value output;
  for (const json::Value& e : events) {
    if (e["type"] != "response.output_item.done") continue;
    const json::Value& item = e["item"];
    done.push_back(item.value("type", "") + ":" + item.value("status", ""));
    if (item["type"] == "mcp_tool_call_output") output = item;
  }
  EXPECT_EQ(done, (std::vector<std::string>{"mcp_tool_call:completed", "mcp_tool_call_output:completed"})) << r.body;
  EXPECT_EQ(output["call_id"], "call_1");
  EXPECT_EQ(output["output"]["content"][0]["text"], "Echo: from the model") << json::to_string(output);

  // The completed response carries both items too.
  const json::Value& completed = events.back()["response"]["output"];
  ASSERT_EQ(completed.size(), 2u) << json::to_string(completed);
  EXPECT_EQ(completed[1]["id"], "mcpout_call_1");

  EXPECT_TRUE(wait_until([&] { return g.gateway->out().find("MCP executor tool finished") != std::string::npos; }));
  const std::string log = g.gateway->out();
  EXPECT_NE(log.find("server_label=everything tool_name=echo status=completed"), std::string::npos) << log;
}

// The turn after a local call shows the model its call and the tool's
// result, however the client goes on: chained on the response, in a
// conversation, or without anything stored, the answer's output items sent
// back. The first turn is streamed or blocking.
TEST(LocalMcp, TheNextTurnSeesTheCallAndItsResult) {
  struct Case {
    const char* name;
    std::string first;                    // the first request's own members
    std::string next;                     // the next request's own members; "<output>" for the answer's items
  };
  const Case cases[] = {
      {"chained on the response", R"("stream":true)", R"("previous_response_id":"<id>")"},
      {"in a conversation", R"("conversation":"conv_mcp")", R"("conversation":"conv_mcp")"},
      {"items sent back without store", R"("store":false,"stream":true)", R"("store":false,"<output>")"},
  };
  McpGateway g;
  ASSERT_TRUE(g.gateway);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool streamed = c.first.find("stream") != std::string::npos;
    g.up.push(echo_call("hi from mcp", streamed));
    const TestResponse first =
        g.post(R"({"model":"m","input":"please echo",)" + c.first + "," + std::string(kEverythingTool) + "}");
    ASSERT_EQ(first.status, 200u) << first.body;
    const std::vector<json::Value> events = streamed ? sse_data(first.body) : std::vector<json::Value>{};
    const json::Value answer = events.empty() ? json::parse(first.body).value_or(json::Value())
                                              : events.back()["response"];
    ASSERT_EQ(answer["output"].size(), 2u) << first.body;
    ASSERT_EQ(answer["output"][1]["output"]["content"][0]["text"], "Echo: hi from mcp") << first.body;
    // The call's id as the answer gave it (an id is given to one answer only).
    const std::string call_id = answer["output"][0]["call_id"];

    std::string next = R"({"model":"m",)" + c.next + "," + std::string(kEverythingTool) + "}";
    if (const auto at = next.find(R"("<id>")"); at != std::string::npos) {
      next.replace(at, 6, json::to_string(answer["id"]));
    }
    const std::string question = R"({"role":"user","content":"what did the tool say"})";
    if (const auto at = next.find(R"("<output>")"); at != std::string::npos) {
      next.replace(at, 10, R"("input":[{"role":"user","content":"please echo"},)" + json::to_string(answer["output"][0]) +
                               "," + json::to_string(answer["output"][1]) + "," + question + "]");
    } else {
      next.insert(next.size() - 1, R"(,"input":[)" + question + "]");
    }
    g.up.push(FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"it said hi"}}]})"));
    const TestResponse second = g.post(next);
    ASSERT_EQ(second.status, 200u) << second.body;

    const std::vector<RecordedRequest> sent = g.up.requests();
    ASSERT_GE(sent.size(), 2u);
    expect_call_and_result(sent.back(), call_id);
  }
}

// An image the tool returns reaches the model as a placeholder naming its
// type and size, never as its data.
TEST(LocalMcp, AnImageResultReachesTheModelAsItsPlaceholder) {
  McpGateway g;
  ASSERT_TRUE(g.gateway);
  g.up.push(mcp_call("get-tiny-image", "{}"));
  const TestResponse first =
      g.post(R"({"model":"m","input":"show the logo","stream":true,)" + std::string(kEverythingTool) + "}");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value answer = sse_data(first.body).back()["response"];
  ASSERT_EQ(answer["output"].size(), 2u) << first.body;
  const json::Value& content = answer["output"][1]["output"]["content"];
  ASSERT_TRUE(content.is_array()) << first.body;
  std::string data;  // what the client is given: the image itself
  for (const json::Value& block : content) {
    if (block.value("type", "") == "image") data = block.value("data", "");
  }
  ASSERT_FALSE(data.empty()) << first.body;

  g.up.push(FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"a logo"}}]})"));
  const TestResponse second = g.post(R"({"model":"m","previous_response_id":)" + json::to_string(answer["id"]) +
                                     R"(,"input":"what is it?",)" + std::string(kEverythingTool) + "}");
  ASSERT_EQ(second.status, 200u) << second.body;
  const json::Value upstream = json::parse(g.up.requests().back().body).value_or(json::Value());
  const std::vector<std::string> lines = chat_lines(upstream);
  ASSERT_EQ(lines.size(), 4u) << json::to_string(upstream);
  EXPECT_NE(lines[2].find("Here's the image you requested:"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("[image omitted: image/png base64 " + std::to_string(data.size()) + "B]"), std::string::npos)
      << lines[2];
  EXPECT_EQ(json::to_string(upstream).find(data.substr(0, 64)), std::string::npos);
}

// A cache replay of an answer with a local call gives what the live answer
// gave, the call's output included, without running the tool again; a turn
// chained on the replayed response shows the model the call and its result.
TEST(LocalMcp, ACacheReplayGivesTheLiveOutputAndItsChainSeesIt) {
  McpGateway g;
  ASSERT_TRUE(g.gateway);
  g.up.push(echo_call("hi from mcp"));
  const std::string body = R"({"model":"m","input":"please echo","stream":true,)" + std::string(kEverythingTool) + "}";
  std::vector<json::Value> answers;  // the live answer, then the replay
  for (int i = 0; i < 2; ++i) {
    const TestResponse r = g.post(body);
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::vector<json::Value> events = sse_data(r.body);
    ASSERT_FALSE(events.empty()) << r.body;
    answers.push_back(events.back()["response"]);
  }
  EXPECT_EQ(g.up.requests().size(), 1u);  // the second was answered from the cache
  const json::Value& replayed = answers[1]["output"];
  ASSERT_EQ(replayed.size(), 2u) << json::to_string(answers[1]);
  ASSERT_EQ(answers[0]["output"].size(), 2u) << json::to_string(answers[0]);
  EXPECT_EQ(replayed[0]["type"], "mcp_tool_call");
  // The replay's call has an id of its own; its output answers that call.
  const std::string call_id = replayed[0]["call_id"];
  EXPECT_NE(call_id, answers[0]["output"][0]["call_id"]);
  EXPECT_EQ(replayed[1]["type"], "mcp_tool_call_output");
  EXPECT_EQ(replayed[1]["call_id"], call_id);
  EXPECT_EQ(replayed[1]["id"], "mcpout_" + call_id);
  EXPECT_EQ(replayed[1]["output"], answers[0]["output"][1]["output"]);
  EXPECT_EQ(replayed[1]["output"]["content"][0]["text"], "Echo: hi from mcp");
  // The tool ran once, for the live answer.
  const std::string log = g.gateway->out();
  const std::string ran = "MCP executor tool finished";
  EXPECT_EQ(log.find(ran), log.rfind(ran)) << log;

  g.up.push(FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"it said hi"}}]})"));
  const TestResponse next =
      g.post(R"({"model":"m","previous_response_id":)" + json::to_string(answers[1]["id"]) + "," +
             std::string(kEverythingTool) + R"(,"input":[{"role":"user","content":"what did the tool say"}]})");
  ASSERT_EQ(next.status, 200u) << next.body;
  ASSERT_TRUE(g.up.wait_for_requests(2));
  expect_call_and_result(g.up.requests().back(), call_id);
}

}  // namespace
}  // namespace morlith::testing
