// File: executor/execute.hpp
//
// The two guarded entry points through which every local tool call passes,
// from the stream translator and the blocking path alike:
//
//   execute_tool(config, invocation)    an MCP tool call: server lookup by
//                                       label, time-out (at least 1 s),
//                                       errors turned into failed outputs,
//                                       one INFO line per call
//   execute_action(config, invocation)  a computer-use action: time-out
//                                       (at least 1 s), failed outputs,
//                                       one INFO line per call
//
// Both never fail, save for the cancellation of the awaiting coroutine
// (its client went away): that ends the call with the cancellation's
// exception (boost::system::system_error, operation_aborted) and no INFO
// line. The work itself is done by a runner (McpRunner,
// ComputerRunner): the stdio MCP client and the computer backends in
// production, fakes in tests. A runner must stop promptly when its
// coroutine is cancelled (the time-out cancels it).
//
// Example:
//   McpToolOutput out = co_await execute_tool(cfg.mcp, invocation);
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "executor/config.hpp"
#include "executor/invocation.hpp"

namespace morlith {

class McpRunner {
 public:
  virtual ~McpRunner() = default;
  // Runs one tool call against a freshly started server of `server`.
  [[nodiscard]] virtual boost::asio::awaitable<Result<McpToolOutput>> run(const McpServerConfig& server,
                                                                          const McpToolInvocation& invocation) = 0;
};

class ComputerRunner {
 public:
  virtual ~ComputerRunner() = default;
  // Carries out one action with the configured backend.
  [[nodiscard]] virtual boost::asio::awaitable<Result<ComputerActionOutput>> run(
      const ComputerExecutorConfig& config, const ComputerActionInvocation& invocation) = 0;
};

[[nodiscard]] boost::asio::awaitable<McpToolOutput> execute_tool(const McpExecutorConfig& config,
                                                                 const McpToolInvocation& invocation);

[[nodiscard]] boost::asio::awaitable<ComputerActionOutput> execute_action(const ComputerExecutorConfig& config,
                                                                          const ComputerActionInvocation& invocation);

}  // namespace morlith
