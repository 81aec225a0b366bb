/*
 * Exercises execute_tool and execute_action through fake runners whose answer and delay each test
 * scripts. Every call runs on a fresh io_context through the local run helper. Both fakes share
 * Scripted, which counts calls and waits on a steady_timer before returning the scripted result,
 * so timeouts and cancellation can be provoked without a real server. The tests check several
 * outcomes: runner results become outputs, and failures become error objects typed per executor.
 * An unknown server label never reaches the runner, and timeouts fire. A cancelled caller gets
 * operation_aborted back and no "finished" log line.
 */
#include "executor/execute.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>

#include "json/writer.hpp"
#include "support/log_capture.hpp"

namespace morlith {
namespace {

namespace asio = boost::asio;

// A runner that answers after `delay` with `result`, honouring cancellation.
template <class Output>
struct Scripted {
  // Zero skips the timer entirely, so the answer is returned without waiting.
  std::chrono::milliseconds delay{0};
  // A test that scripts no result gets this error back.
  Result<Output> result = std::unexpected(Error("unset"));
  // Incremented before any delay, so a call later cut off by a timeout or cancellation still
  // counts.
  int calls = 0;

  asio::awaitable<Result<Output>> answer() {
    ++calls;
    if (delay.count() > 0) {
      // The timer runs on the coroutine's own executor, and its async_wait is the point a timeout
      // or cancellation interrupts.
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return result;
  }
};

// FakeMcp ignores the server config and invocation and returns whatever the Scripted base is set
// to.
struct FakeMcp : McpRunner, Scripted<McpToolOutput> {
  asio::awaitable<Result<McpToolOutput>> run(const McpServerConfig&, const McpToolInvocation&) override {
    return answer();
  }
};

// Same scheme as FakeMcp, for computer actions.
struct FakeComputer : ComputerRunner, Scripted<ComputerActionOutput> {
  asio::awaitable<Result<ComputerActionOutput>> run(const ComputerExecutorConfig&,
                                                    const ComputerActionInvocation&) override {
    return answer();
  }
};

// Spawns work on a private io_context and runs it until nothing is left. It then returns the
// result through the future, which rethrows any exception the coroutine ended with.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return fut.get();
}

// Registers exactly one server, under the label "fs", and installs the fake runner.
McpExecutorConfig mcp_config(std::shared_ptr<FakeMcp> runner, std::uint64_t timeout) {
  McpExecutorConfig cfg;
  cfg.timeout_secs = timeout;
  cfg.servers["fs"] = McpServerConfig{.label = "fs", .command = "srv"};
  cfg.runner = std::move(runner);
  return cfg;
}

TEST(ExecuteTool, OutcomesBecomeOutputs) {
  auto runner = std::make_shared<FakeMcp>();
  runner->result = McpToolOutput{"completed", {{"content", "ok"}}};
  auto cfg = mcp_config(runner, 5);
  McpToolInvocation inv{"fs", "read", json::Value::object()};

  auto ok = run(execute_tool(cfg, inv));
  EXPECT_EQ(ok.status, "completed");
  EXPECT_EQ(json::to_string(ok.output), R"({"content":"ok"})");

  // The runner's full error message, context included, becomes the output's error message, with
  // type mcp_executor_error.
  runner->result = std::unexpected(Error("pipe closed").context("MCP tool call failed: boom"));
  auto err = run(execute_tool(cfg, inv));
  EXPECT_EQ(json::to_string(err.output),
            R"({"error":{"message":"MCP tool call failed: boom","type":"mcp_executor_error"}})");

  // "FS" differs from the configured "fs" only by case, yet it is refused as unconfigured before
  // the runner is reached, so the call count stays at 2.
  auto unknown = run(execute_tool(cfg, McpToolInvocation{"FS", "read", {}}));
  EXPECT_EQ(unknown.status, "failed");
  EXPECT_EQ(unknown.output["error"]["message"], "MCP server 'FS' is not configured");
  EXPECT_EQ(runner->calls, 2);
}

TEST(ExecuteTool, ZeroTimeoutActsAsOneSecond) {
  auto runner = std::make_shared<FakeMcp>();
  runner->delay = std::chrono::milliseconds(3000);
  runner->result = McpToolOutput{"completed", {}};
  // With timeout 0 the 3000 ms delay still times out. The wait of at least 900 ms shows a
  // one-second floor rather than an immediate timeout.
  auto cfg = mcp_config(runner, 0);
  const auto start = std::chrono::steady_clock::now();
  auto out = run(execute_tool(cfg, McpToolInvocation{"fs", "slow", {}}));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.output["error"]["message"], "MCP tool 'slow' timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
}

TEST(ExecuteAction, TimeoutErrorAndResult) {
  auto runner = std::make_shared<FakeComputer>();
  ComputerExecutorConfig cfg;
  cfg.backend = ComputerExecutorBackend::Playwright;
  cfg.timeout_secs = 1;
  cfg.runner = runner;
  ComputerActionInvocation inv{"c1", "default", {{"type", "click"}}};

  runner->result = ComputerActionOutput{"completed", {{"screenshot", "b64"}}};
  EXPECT_EQ(run(execute_action(cfg, inv)).status, "completed");

  runner->result = std::unexpected(Error("browser died"));
  EXPECT_EQ(run(execute_action(cfg, inv)).output["error"]["message"], "browser died");

  // The 3000 ms delay outlasts the 1 s timeout, and the message reports the configured number of
  // seconds.
  runner->delay = std::chrono::milliseconds(3000);
  auto late = run(execute_action(cfg, inv));
  EXPECT_EQ(late.output["error"]["message"], "computer action timed out after 1s");
  EXPECT_EQ(late.output["error"]["type"], "computer_executor_error");
}

// A caller cancelled during the call (its client went away) gets the
// cancellation back, with no output and no "finished" line.
TEST(Execute, ACancelledCallerEndsQuietly) {
  auto mcp = std::make_shared<FakeMcp>();
  mcp->delay = std::chrono::milliseconds(3000);
  mcp->result = McpToolOutput{"completed", {}};
  auto computer = std::make_shared<FakeComputer>();
  computer->delay = std::chrono::milliseconds(3000);
  computer->result = ComputerActionOutput{"completed", {}};
  ComputerExecutorConfig computer_cfg;
  computer_cfg.backend = ComputerExecutorBackend::Playwright;
  computer_cfg.timeout_secs = 5;
  computer_cfg.runner = computer;
  const McpExecutorConfig mcp_cfg = mcp_config(mcp, 5);
  const McpToolInvocation tool{"fs", "read", json::Value::object()};
  const ComputerActionInvocation action{"c1", "default", {{"type", "click"}}};

  struct Case {
    std::string_view name;
    std::function<asio::awaitable<void>()> call;
  };
  const Case cases[] = {
      {"mcp", [&]() -> asio::awaitable<void> { (void)co_await execute_tool(mcp_cfg, tool); }},
      {"computer", [&]() -> asio::awaitable<void> { (void)co_await execute_action(computer_cfg, action); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps one case's log lines out of the next case's check.
    testing_support::LogCapture logs;
    asio::io_context io;
    asio::cancellation_signal leave;
    // Binding the future to the signal's slot lets emit on leave cancel the spawned coroutine.
    auto fut = asio::co_spawn(io, c.call(), asio::bind_cancellation_slot(leave.slot(), asio::use_future));
    asio::steady_timer later(io, std::chrono::milliseconds(50));
    // Fires after 50 ms, long before the 3000 ms runner delay or the 5 s timeout could end the
    // call.
    later.async_wait([&](boost::system::error_code) { leave.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    // Finishing under 2000 ms shows the cancellation interrupted the wait rather than the call
    // running out its delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    try {
      fut.get();
      ADD_FAILURE() << "the call ended without the cancellation";
    } catch (const boost::system::system_error& e) {
      // The future rethrows the coroutine's cancellation as a system_error carrying
      // operation_aborted.
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_FALSE(logs.contains("finished")) << logs.text();
  }
}

}  // namespace
}  // namespace morlith
