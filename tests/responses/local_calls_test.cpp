/*
 * Tests that LocalCallRunner checks each MCP and computer call against the request's tool policy
 * and the calls the request offered, and runs only the calls that pass. It also tests the output
 * items written for those calls. Counting fakes stand in for the MCP and computer runners, so a
 * test can tell which calls really ran. drain pulls event batches from the runner on a fresh
 * io_context and collects their JSON text. Each call yields an added and a done event, each with
 * the next sequence number and its own output index.
 */
#include "responses/local_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "executor/execute.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

// Fake MCP runner that counts its runs and answers "completed" with the server's label as output,
// so a done event shows which server ran.
struct CountingMcp : McpRunner {
  int calls = 0;
  asio::awaitable<Result<McpToolOutput>> run(const McpServerConfig& server, const McpToolInvocation&) override {
    ++calls;
    co_return McpToolOutput{"completed", {{"server", server.label}}};
  }
};

// Fake computer runner that counts its runs and keeps the display each action was given, after the
// runner has resolved it.
struct CountingComputer : ComputerRunner {
  int calls = 0;
  std::vector<std::string> displays;
  asio::awaitable<Result<ComputerActionOutput>> run(const ComputerExecutorConfig&,
                                                    const ComputerActionInvocation& invocation) override {
    ++calls;
    displays.push_back(invocation.display);
    co_return ComputerActionOutput{"completed", {{"ok", true}}};
  }
};

// Calls next until it returns an empty batch and returns every event's data in order. seq is
// passed by reference so the caller sees the last sequence number the runner used.
std::vector<std::string> drain(LocalCallRunner& runner, std::uint32_t& seq) {
  asio::io_context io;
  std::vector<std::string> all;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto events = co_await runner.next(seq);
          // An empty batch means no calls are left; a loop that kept awaiting after this would
          // never end.
          if (events.empty()) co_return;
          // Each call is one batch: an output_item.added event and an output_item.done event,
          // whether the call ran or was refused.
          EXPECT_EQ(events.size(), 2u);
          for (auto& e : events) all.push_back(e.data);
        }
      },
      asio::use_future);
  io.run();
  fut.get();
  return all;
}

// Two configured MCP servers and a Playwright computer backend, each wired to a counting fake.
// Tests change this setup to check the paths that skip calls.
struct LocalCallsRig {
  std::shared_ptr<CountingMcp> mcp = std::make_shared<CountingMcp>();
  std::shared_ptr<CountingComputer> computer = std::make_shared<CountingComputer>();
  std::shared_ptr<LocalExecutorConfig> executors = std::make_shared<LocalExecutorConfig>();
  LocalCallsRig() {
    executors->mcp.servers["fs"] = McpServerConfig{.label = "fs", .command = "x"};
    executors->mcp.servers["git"] = McpServerConfig{.label = "git", .command = "x"};
    executors->mcp.runner = mcp;
    executors->computer.backend = ComputerExecutorBackend::Playwright;
    executors->computer.runner = computer;
  }
};

// Parses a JSON array of tool definitions, the tools the request offered to the model.
std::vector<json::Value> tools(std::string_view text) { return json::parse(text)->get<std::vector<json::Value>>(); }

TEST(LocalCallRunner, RunsOfferedAndAllowedCallsInOrder) {
  LocalCallsRig f;
  // The first argument is the MCP allow-list and the second the computer display allow-list. The
  // offered tools are the MCP servers fs and git and one browser computer tool.
  auto policy = LocalCallPolicy::for_request(
      ToolPolicy::from_settings("fs,git", ""),
      tools(R"([{"type":"mcp","server_label":"fs"},{"type":"mcp","server_label":"git"},{"type":"computer_use_preview","environment":"browser"}])"));
  // Three MCP calls and two named computer calls, given output index 3. They take indices 3 to 7,
  // MCP calls first, and sequence numbers 11 to 20, counting on from seq.
  LocalCallRunner runner({{"c1", {"fs", "read", {}}}, {"c2", {"FS", "read", {}}}, {"c3", {"other", "x", {}}}},
                         {{"c4", {"c4", "browser", {{"type", "click"}}, true}}, {"c5", {"c5", "default", {}, true}}},
                         policy, f.executors, 3);
  std::uint32_t seq = 10;
  auto events = drain(runner, seq);
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[0],
            R"({"item":{"call_id":"c1","id":"mcpout_c1","output":null,"status":"in_progress","type":"mcp_tool_call_output"},"output_index":3,"sequence_number":11,"type":"response.output_item.added"})");
  EXPECT_EQ(events[1],
            R"({"item":{"call_id":"c1","id":"mcpout_c1","output":{"server":"fs"},"status":"completed","type":"mcp_tool_call_output"},"output_index":3,"sequence_number":12,"type":"response.output_item.done"})");
  // Not on the allow-list, and not offered by the request: failed, nothing runs.
  EXPECT_NE(events[3].find("MCP server 'FS' is not allowed by local tool policy"), std::string::npos);
  EXPECT_NE(events[5].find("MCP server 'other' is not allowed by local tool policy"), std::string::npos);
  // The browser action c4 is the fourth call, so its index is 3 + 3 = 6.
  EXPECT_NE(events[7].find(R"("output_index":6)"), std::string::npos);
  EXPECT_NE(events[7].find(R"("status":"completed")"), std::string::npos);
  EXPECT_NE(events[9].find("computer display 'default' was not offered to the model by this request"),
            std::string::npos);
  // Of five calls only c1 and c4 pass both checks and reach a runner.
  EXPECT_EQ(f.mcp->calls, 1);
  EXPECT_EQ(f.computer->calls, 1);
  // Refused calls are still kept as items: all three MCP calls and both computer calls.
  EXPECT_EQ(runner.mcp_items().size(), 3u);
  EXPECT_EQ(runner.computer_items().size(), 2u);
  // Ten events advance seq from 10 to 20.
  EXPECT_EQ(seq, 20u);
}

TEST(LocalCallRunner, ActionWithoutADisplayRunsOnTheOfferedComputerTool) {
  // A display that is not named (display_named false) is resolved by the runner instead of used as
  // given.
  const ComputerActionInvocation unnamed{"u", "default", {{"type", "click"}}};
  ComputerActionInvocation named_default = unnamed;
  named_default.display_named = true;
  ComputerActionInvocation named_other{"n", "other", {}, true};
  struct Case {
    const char* name;
    std::string_view allowed;
    std::string_view tools;
    ComputerActionInvocation invocation;
    std::string_view ran_on;  // empty: refused with `refusal`
    std::string_view refusal;
  };
  const Case cases[] = {
      {"unnamed takes the first offered", "",
       R"([{"type":"computer_use_preview","environment":"browser"},{"type":"computer_use","display":"d2"}])", unnamed,
       "browser", ""},
      {"allow-list checks the display used", "other", R"([{"type":"computer_use_preview","environment":"browser"}])",
       unnamed, "", "computer display 'browser' is not allowed by local tool policy"},
      {"no computer tool offered", "", R"([{"type":"mcp","server_label":"fs"}])", unnamed, "",
       "computer display 'default' was not offered to the model by this request"},
      {"a named display must be offered", "", R"([{"type":"computer_use_preview","environment":"browser"}])",
       named_default, "", "computer display 'default' was not offered to the model by this request"},
      {"a named display that is offered", "", R"([{"type":"computer_use_preview","environment":"browser"},
        {"type":"computer_use_preview","display":"other"}])", named_other, "other", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalCallsRig f;
    // An empty computer allow-list lets any offered display through, as the first case shows.
    auto policy = LocalCallPolicy::for_request(ToolPolicy::from_settings("", c.allowed), tools(c.tools));
    // Only the one computer call, so output index 0 and a single added/done pair.
    LocalCallRunner runner({}, {{c.invocation.call_id, c.invocation}}, policy, f.executors, 0);
    std::uint32_t seq = 0;
    auto events = drain(runner, seq);
    ASSERT_EQ(events.size(), 2u);
    if (c.ran_on.empty()) {
      EXPECT_EQ(f.computer->calls, 0);
      EXPECT_NE(events[1].find(c.refusal), std::string::npos) << events[1];
    } else {
      ASSERT_EQ(f.computer->displays, std::vector<std::string>{std::string(c.ran_on)});
      EXPECT_NE(events[1].find(R"("status":"completed")"), std::string::npos) << events[1];
    }
  }
}

TEST(LocalCallRunner, UnofferedServerIsRefusedEvenWithAnEmptyAllowList) {
  LocalCallsRig f;
  // An empty policy restricts nothing, yet the server must still have been offered by the request.
  auto policy = LocalCallPolicy::for_request(ToolPolicy{}, tools(R"([{"type":"mcp","server_label":"fs"}])"));
  LocalCallRunner runner({{"c1", {"git", "push", {}}}}, {}, policy, f.executors, 0);
  std::uint32_t seq = 0;
  auto events = drain(runner, seq);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find("MCP server 'git' was not offered to the model by this request"), std::string::npos);
  EXPECT_EQ(f.mcp->calls, 0);
}

TEST(LocalCallRunner, SkipsWithoutServersOrWithTheBackendDisabled) {
  LocalCallsRig f;
  f.executors->mcp.servers.clear();
  f.executors->computer.backend = ComputerExecutorBackend::Disabled;
  // No offered tools either, and still no events at all: with no servers and a disabled backend
  // the calls are skipped before any check that could refuse them.
  auto policy = LocalCallPolicy::for_request(ToolPolicy{}, {});
  LocalCallRunner runner({{"c1", {"fs", "read", {}}}}, {{"c2", {"c2", "default", {}}}}, policy, f.executors, 2);
  std::uint32_t seq = 0;
  EXPECT_TRUE(drain(runner, seq).empty());
  // Nothing was emitted, so seq is not advanced.
  EXPECT_EQ(seq, 0u);
  EXPECT_TRUE(runner.mcp_items().empty());
}

TEST(LocalOutputItems, InProgressHidesTheOutput) {
  McpToolOutput mcp{"failed", {{"error", "x"}}};
  // While in progress the output is written as null and the status as in_progress, whatever the
  // output holds. Item ids are the call id with "mcpout_" or "ccout_" in front.
  EXPECT_EQ(json::to_string(mcp_tool_output_json("c", mcp, true)),
            R"({"call_id":"c","id":"mcpout_c","output":null,"status":"in_progress","type":"mcp_tool_call_output"})");
  EXPECT_EQ(json::to_string(mcp_tool_output_json("c", mcp, false)),
            R"({"call_id":"c","id":"mcpout_c","output":{"error":"x"},"status":"failed","type":"mcp_tool_call_output"})");
  ComputerActionOutput cc{"completed", {{"screenshot", "b64"}}};
  EXPECT_EQ(json::to_string(computer_call_output_json("c", cc, false)),
            R"({"call_id":"c","id":"ccout_c","output":{"screenshot":"b64"},"status":"completed","type":"computer_call_output"})");
}

}  // namespace
}  // namespace morlith::responses
