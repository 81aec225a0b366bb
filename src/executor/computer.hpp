// File: executor/computer.hpp
//
// The backends that carry out computer-use actions, behind
// execute_action() (executor/execute.hpp), which adds the time-out and the
// log line:
//   - Playwright: node runs the built-in action script
//     (executor/playwright_script.hpp) with the action in
//     "MORLITH_COMPUTER_ACTION"; its one JSON line is the result.
//   - browser-use: an outside bridge, reached with one POST per action at
//     "MORLITH_BROWSER_USE_BRIDGE_URL" (through the shared upstream client),
//     or started as the program named by "MORLITH_BROWSER_USE_BRIDGE_COMMAND"
//     with the bridge payload in "MORLITH_COMPUTER_ACTION". Both variables
//     are read at each action; the URL wins when both are set.
//
// Every backend gives a ComputerActionOutput or an error whose outermost
// message is the text the output reports ("failed to start node for
// Playwright computer executor", "browser-use bridge returned non-JSON", ...).
// Child processes run in their own process group; cancelling the awaiting
// coroutine (the time-out) kills that group and the child is reaped.
//
// Example:
//   ComputerBackends backends;
//   Result<ComputerActionOutput> out = co_await backends.run(config, invocation);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "executor/config.hpp"
#include "executor/execute.hpp"
#include "executor/invocation.hpp"
#include "json/value.hpp"

namespace morlith {

// The runner that execute_action() uses when the settings name none.
class ComputerBackends : public ComputerRunner {
 public:
  // ComputerRunner
  [[nodiscard]] boost::asio::awaitable<Result<ComputerActionOutput>> run(
      const ComputerExecutorConfig& config, const ComputerActionInvocation& invocation) override;
};

// execute_playwright_action()
//
// Runs the action script under node and returns its result, with
// "call_id", "display" and the screenshot limit applied; status
// "completed". Fails when node cannot be started, exits unsuccessfully
// (with its standard error appended) or prints no JSON.
[[nodiscard]] boost::asio::awaitable<Result<ComputerActionOutput>> execute_playwright_action(
    const ComputerActionInvocation& invocation);

// execute_browser_use_action()
//
// Picks the HTTP bridge or the command bridge from the environment; with
// neither set, a failed output naming both variables.
[[nodiscard]] boost::asio::awaitable<Result<ComputerActionOutput>> execute_browser_use_action(
    const ComputerExecutorConfig& config, const ComputerActionInvocation& invocation);

// execute_browser_use_http_bridge()
//
// POSTs the bridge payload to `url` with `client` and normalises the JSON
// answer. Fails when the call fails, the status is outside 200..299 (with
// the status and body) or the body is not JSON.
[[nodiscard]] boost::asio::awaitable<Result<ComputerActionOutput>> execute_browser_use_http_bridge(
    upstream::Client& client, const ComputerActionInvocation& invocation, std::string_view url);

// execute_browser_use_command_bridge()
//
// Starts `command` as one program name (no arguments, no shell) and
// normalises the JSON it prints. Fails when it cannot be started, exits
// unsuccessfully (with its standard error appended) or prints no JSON.
[[nodiscard]] boost::asio::awaitable<Result<ComputerActionOutput>> execute_browser_use_command_bridge(
    const ComputerActionInvocation& invocation, std::string_view command);

// bridge_payload()
//
// {"action", "call_id", "display"} of the invocation.
[[nodiscard]] json::Value bridge_payload(const ComputerActionInvocation& invocation);

// normalize_browser_use_output()
//
// The bridge's answer as an output: a non-object is wrapped as {"output":
// value}; "backend" ("browser-use"), "call_id" and "display" are set; the
// status is the object's "status" text as it stands, else "completed"; the
// screenshot limit is applied.
//
// Example:
//   normalize_browser_use_output(inv, json::Value::array({1, 2}))
//     -> {"completed", {"backend":"browser-use","call_id":..,"display":..,"output":[1,2]}}
[[nodiscard]] ComputerActionOutput normalize_browser_use_output(const ComputerActionInvocation& invocation,
                                                                json::Value value);

}  // namespace morlith
