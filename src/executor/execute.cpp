/*
 * Runs each MCP tool call or computer action through a runner under a deadline, turns every
 * outcome into an output value and logs one INFO line. with_timeout races the runner's coroutine
 * against a steady timer using the awaitable || operator, and cancelling the loser is how a
 * deadline stops a runner. After the race, pass_cancellation throws if the caller itself was
 * cancelled, so no output is built and nothing is logged. When the config names no runner, each
 * call uses a function-local static runner shared by all calls.
 */
#include "executor/execute.hpp"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>

#include "executor/computer.hpp"
#include "executor/log.hpp"
#include "executor/stdio_client.hpp"

namespace morlith {
using executor_detail::logger;

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A configured time-out of 0 becomes a 1 s deadline, and the time-out message reports it as "1s".
std::uint64_t effective_secs(std::uint64_t secs) { return std::max<std::uint64_t>(secs, 1); }

// A deadline `secs` from now, clamped so the duration cannot overflow.
Clock::duration deadline_after(std::uint64_t secs) {
  // kMax is 3,153,600,000 s. For example, UINT64_MAX seconds is clamped to that value, so the
  // conversion to the signed std::chrono::seconds and the timer's now-plus-duration stay in range.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;  // a century: effectively none
  return std::chrono::seconds(std::min(secs, kMax));
}

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// When the caller has been cancelled (its client went away), the call ends
// with the cancellation itself: nobody waits for its output, and it did not
// fail.
asio::awaitable<void> pass_cancellation() {
  // Any cancellation type recorded on the awaiting coroutine counts, whether terminal, partial or
  // total.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> work, std::uint64_t secs) {
  // The timer runs on the awaiting coroutine's executor. Whichever operation finishes first wins
  // and the other is cancelled. Index 0 of the variant means the work finished, and anything else
  // means the deadline passed.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(secs));
  auto result = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

asio::awaitable<Result<McpToolOutput>> execute_tool_inner(const McpExecutorConfig& config,
                                                          const McpToolInvocation& invocation) {
  static StdioMcpRunner stdio_runner;
  const McpServerConfig* server = config.get_server(invocation.server_label);
  // An unknown label fails before any runner starts, with "MCP server 'fs' is not configured" for
  // the label "fs".
  if (!server) co_return std::unexpected(Error("MCP server '" + invocation.server_label + "' is not configured"));
  McpRunner& runner = config.runner ? *config.runner : stdio_runner;
  std::optional<Result<McpToolOutput>> result;
  try {
    // Abandoning the call at the deadline cancels the runner, which ends
    // the server (its process group is killed).
    result = co_await with_timeout(runner.run(*server, invocation), effective_secs(config.timeout_secs));
  } catch (const std::exception& e) {
    // Any std::exception from the runner or the race becomes an error value. A cancellation of the
    // caller is detected afterwards by pass_cancellation, not here.
    co_return std::unexpected(Error(e.what()));
  }
  // A nullopt means the timer won the race, giving for example "MCP tool 'read' timed out".
  if (!result) co_return std::unexpected(Error("MCP tool '" + invocation.name + "' timed out"));
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<McpToolOutput> execute_tool(const McpExecutorConfig& config, const McpToolInvocation& invocation) {
  const auto start = Clock::now();
  auto result = co_await execute_tool_inner(config, invocation);
  // This must run before the output is built, so a cancelled caller ends with the exception and
  // produces no log line.
  co_await pass_cancellation();
  // An error's message becomes a failed output of type "mcp_executor_error".
  McpToolOutput output = result ? std::move(*result) : McpToolOutput::failed(result.error().message());
  logger().info("MCP executor tool finished server_label={} tool_name={} status={} elapsed_ms={}",
               invocation.server_label, invocation.name, output.status, elapsed_ms(start));
  co_return output;
}

asio::awaitable<ComputerActionOutput> execute_action(const ComputerExecutorConfig& config,
                                                     const ComputerActionInvocation& invocation) {
  const std::string_view backend = backend_name(config.backend);
  // action_type is used only in the log line. {"type": "click"} logs "click", while {"type": 5}, a
  // missing key or a non-object action logs "unknown".
  const auto type = invocation.action.is_object() ? invocation.action.find("type") : invocation.action.end();
  const std::string action_type =
      invocation.action.is_object() && type != invocation.action.end() && type->is_string()
          ? type->get<std::string>()
          : std::string("unknown");
  const auto start = Clock::now();
  const std::uint64_t secs = effective_secs(config.timeout_secs);
  static ComputerBackends backends;
  ComputerRunner& runner = config.runner ? *config.runner : backends;
  ComputerActionOutput output;
  std::optional<Result<ComputerActionOutput>> result;
  try {
    // Abandoning the action at the deadline cancels the runner, which kills
    // the node or bridge process group.
    result = co_await with_timeout(runner.run(config, invocation), secs);
  } catch (const std::exception& e) {
    // An exception is turned into an error result and then reported like any other backend
    // failure.
    result = fail(e.what());
  }
  co_await pass_cancellation();
  if (!result) {
    // Uses the effective seconds, so a configured 30 gives "computer action timed out after 30s"
    // and a configured 0 gives "...after 1s".
    output = ComputerActionOutput::failed("computer action timed out after " + std::to_string(secs) + "s");
  } else if (!*result) {
    output = ComputerActionOutput::failed(result->error().message());
  } else {
    output = std::move(**result);
  }
  logger().info("computer executor action finished backend={} display={} action_type={} status={} elapsed_ms={}",
               backend, invocation.display, action_type, output.status, elapsed_ms(start));
  co_return output;
}

}  // namespace morlith
