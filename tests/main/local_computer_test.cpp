// The real executable running a computer action: the request offers the
// standard `computer_use_preview` tool for a browser, the fake upstream asks
// for a `local_computer` click that names no display, and the gateway runs
// it with the Playwright backend (node, playwright-core and chromium from
// scripts/setup) and answers with the screenshot output, streamed and
// blocking alike.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "child.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"

namespace morlith::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClick = R"({"type":"click","x":5,"y":5})";
constexpr std::string_view kTools =
    R"([{"type":"computer_use_preview","environment":"browser","display_width":1024,"display_height":768}])";

TestResponse post(std::uint16_t port, const std::string& body) {
  TestConnection c(port);
  c.set_read_timeout(100);  // the browser's start is slow on a loaded machine
  c.send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.read_response();
}

// A blocking chat answer that calls the local computer tool with a click
// (`escaped`: the click's arguments as a JSON string), under call id "call_b".
FakeReply blocking_click_reply(const std::string& escaped) {
  return FakeReply::json(200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
                              R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_b","type":"function",)"
                              R"("function":{"name":"local_computer","arguments":)" + escaped +
                                  R"(}}]},"finish_reason":"tool_calls"}]})");
}

void expect_screenshot_output(const json::Value& output, std::string_view call_id) {
  SCOPED_TRACE(json::to_string(output).substr(0, 400));
  EXPECT_EQ(output["type"], "computer_call_output");
  EXPECT_EQ(output["call_id"], call_id);
  EXPECT_EQ(output["status"], "completed");
  const json::Value& result = output["output"];
  EXPECT_EQ(result["backend"], "playwright");
  EXPECT_EQ(result["action_type"], "click");
  EXPECT_EQ(result["display"], "browser");  // the offered tool's display
  EXPECT_TRUE(result.value("screenshot", "").starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_GT(result.value("screenshot_bytes", 0), 0);
}

TEST(LocalComputer, ActionWithoutADisplayRunsOnTheOfferedBrowser) {
  ASSERT_TRUE(fs::exists(source_dir() / "third_party" / "npm" / "node_modules" / "playwright-core"))
      << "playwright-core is missing: run scripts/setup";
  std::string escaped;
  json::append_string(escaped, kClick);
  FakeUpstream up;
  up.push(FakeReply::sse(
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_s","type":"function",)"
       R"("function":{"name":"local_computer","arguments":)" + escaped + R"(}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}));
  up.push(blocking_click_reply(escaped));

  TempDir root;
  fs::create_directories(root.path() / "home");
  const std::uint16_t port = free_port();
  Child gateway({{"--port", std::to_string(port), "--upstream", up.url("/v1"), "--computer-executor", "playwright",
                  "--computer-executor-timeout-secs", "90"},
                 {{"HOME", (root.path() / "home").string()}, {"NO_COLOR", "1"}},
                 root.path()});
  ASSERT_TRUE(gateway.wait_for_output("graceful shutdown: draining")) << gateway.out() << gateway.err();
  // The start-up probe finds the driver the action itself then uses.
  EXPECT_NE(gateway.out().find("Playwright 可用（检测通过）"), std::string::npos) << gateway.out();

  const std::string streamed = post(port, R"({"model":"m","input":"click it","stream":true,"tools":)" +
                                              std::string(kTools) + "}").body;
  const std::vector<json::Value> events = sse_data(streamed);
  ASSERT_FALSE(events.empty()) << streamed;
  EXPECT_EQ(events.back()["type"], "response.completed") << streamed.substr(0, 2000);
  json::Value output;
  for (const json::Value& e : events) {
    if (e["type"] == "response.output_item.done" && e["item"]["type"] == "computer_call_output") output = e["item"];
  }
  expect_screenshot_output(output, "call_s");

  const TestResponse blocking = post(port, R"({"model":"m","input":"click it","tools":)" + std::string(kTools) + "}");
  ASSERT_EQ(blocking.status, 200u) << blocking.body;
  auto response = json::parse(blocking.body);
  ASSERT_TRUE(response) << blocking.body;
  json::Value blocking_output;
  for (const json::Value& item : (*response)["output"]) {
    if (item["type"] == "computer_call_output") blocking_output = item;
  }
  expect_screenshot_output(blocking_output, "call_b");

  EXPECT_TRUE(wait_until([&] { return gateway.out().find("computer executor action finished") != std::string::npos; }));
  EXPECT_NE(gateway.out().find("backend=playwright display=browser action_type=click status=completed"),
            std::string::npos)
      << gateway.out();
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.wait(), 0) << gateway.err();
}

// The browser-use bridge and the state folder given only as options (no
// variable in the environment) are what the executor uses: the bridge
// command runs and sees the state folder.
TEST(LocalComputer, BridgeGivenOnlyAsAnOptionRuns) {
  std::string escaped;
  json::append_string(escaped, kClick);
  FakeUpstream up;
  up.push(blocking_click_reply(escaped));

  TempDir root;
  fs::create_directories(root.path() / "home");
  const fs::path bridge = root.path() / "bridge.sh";
  {
    std::ofstream out(bridge);
    out << "#!/bin/sh\nprintf '{\"via\":\"command\",\"state_dir\":\"%s\"}' \"$MORLITH_PLAYWRIGHT_STATE_DIR\"\n";
  }
  fs::permissions(bridge, fs::perms::owner_all);
  const std::string state_dir = (root.path() / "state").string();
  const std::uint16_t port = free_port();
  Child gateway({{"--port", std::to_string(port), "--upstream", up.url("/v1"), "--computer-executor", "browser-use",
                  "--browser-use-bridge-command", bridge.string(), "--playwright-state-dir", state_dir},
                 {{"HOME", (root.path() / "home").string()}, {"NO_COLOR", "1"}},
                 root.path()});
  ASSERT_TRUE(gateway.wait_for_output("graceful shutdown: draining")) << gateway.out() << gateway.err();
  EXPECT_EQ(gateway.out().find("未配置 MORLITH_BROWSER_USE_BRIDGE_URL"), std::string::npos) << gateway.out();

  const TestResponse blocking = post(port, R"({"model":"m","input":"click it","tools":)" + std::string(kTools) + "}");
  ASSERT_EQ(blocking.status, 200u) << blocking.body;
  auto response = json::parse(blocking.body);
  ASSERT_TRUE(response) << blocking.body;
  json::Value output;
  for (const json::Value& item : (*response)["output"]) {
    if (item["type"] == "computer_call_output") output = item;
  }
  SCOPED_TRACE(blocking.body.substr(0, 2000));
  EXPECT_EQ(output["status"], "completed");
  EXPECT_EQ(output["output"]["backend"], "browser-use");
  EXPECT_EQ(output["output"]["via"], "command");
  EXPECT_EQ(output["output"]["state_dir"], state_dir);
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.wait(), 0) << gateway.err();
}

}  // namespace
}  // namespace morlith::testing
