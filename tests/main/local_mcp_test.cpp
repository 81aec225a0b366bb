// The real executable running a local MCP tool: the fake upstream asks for
// `local_mcp_call`, the gateway starts the npm "everything" server (installed
// by scripts/setup) and streams the call and its output items.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "child.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"

namespace morlith::testing {
namespace {

TEST(LocalMcp, StreamedRequestRunsTheServerAndEmitsItsOutput) {
  const std::filesystem::path server =
      source_dir() / "third_party" / "npm" / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" /
      "index.js";
  ASSERT_TRUE(std::filesystem::exists(server)) << server << " is missing: run scripts/setup";
  FakeUpstream up;
  const std::string call_arguments = R"({"server_label":"everything","tool":"echo","arguments":{"message":"from the model"}})";
  std::string escaped;
  json::append_string(escaped, call_arguments);
  up.push(FakeReply::sse(
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function",)"
       R"("function":{"name":"local_mcp_call","arguments":)" + escaped + R"(}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}));

  TempDir root;
  std::filesystem::create_directories(root.path() / "home");
  const std::uint16_t port = free_port();
  const std::string mcp_config =
      R"({"everything":{"label":"","command":"node","args":[)" + json::to_string(json::Value(server.string())) + "]}}";
  Child gateway({{"--port", std::to_string(port), "--upstream", up.url("/v1"), "--mcp-executor-config", mcp_config},
                 {{"HOME", (root.path() / "home").string()}, {"NO_COLOR", "1"}},
                 root.path()});
  ASSERT_TRUE(gateway.wait_for_output("graceful shutdown: draining")) << gateway.out() << gateway.err();

  const std::string body =
      R"({"model":"m","input":"echo something","stream":true,"tools":[{"type":"mcp","server_label":"everything"}]})";
  TestResponse r = http_request(port, "POST", "/v1/responses", {{"Content-Type", "application/json"}}, body);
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

  EXPECT_TRUE(wait_until([&] { return gateway.out().find("MCP executor tool finished") != std::string::npos; }));
  const std::string log = gateway.out();
  EXPECT_NE(log.find("server_label=everything tool_name=echo status=completed"), std::string::npos) << log;
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.wait(), 0) << gateway.err();
}

}  // namespace
}  // namespace morlith::testing
