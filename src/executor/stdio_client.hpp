// File: executor/stdio_client.hpp
//
// The MCP stdio client: one tool call against a freshly started local MCP
// server. The server is started from its McpServerConfig as its own process
// group (no shell; `env` laid over the gateway's environment, without the
// gateway's API-key variables; `cwd` when given) with all three standard
// streams piped. Its standard error is drained meanwhile, keeping at most
// 4096 bytes. The exchange is that of mcp_session.hpp; afterwards the
// server's group is killed and the server reaped, and standard error is
// read on for at most a short grace (a process the server left outside its
// group may keep the pipe open). A call that fails or is abandoned returns
// at once, and its reader of standard error ends within the same grace.
// No server lives on from one call to the next.
//
// Example:
//   Result<McpToolOutput> out = co_await execute_stdio_mcp_tool(server, invocation);
//   // out->status "completed" or "failed" (a result with "isError" true)
//
// Failures are error values whose message is what went wrong: "failed to
// start MCP server '<label>'" (the system's error as cause), the texts of
// mcp_wire.hpp and mcp_session.hpp, or "MCP tool call failed: <error>" with
// "; stderr: <text>" when the server wrote any. Cancelling the awaiting
// coroutine (the caller's time-out) ends the call at once and kills the
// server's process group. Runs on a single-threaded executor (a lane).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "executor/config.hpp"
#include "executor/execute.hpp"
#include "executor/invocation.hpp"

namespace morlith {

inline constexpr std::size_t kMcpStderrLimit = 4096;

// execute_stdio_mcp_tool()
//
// Runs `invocation` against a new process of `server` (see the file block).
[[nodiscard]] boost::asio::awaitable<Result<McpToolOutput>> execute_stdio_mcp_tool(const McpServerConfig& server,
                                                                                   const McpToolInvocation& invocation);

// The runner that execute_tool() uses when the settings name none.
class StdioMcpRunner final : public McpRunner {
 public:
  // McpRunner
  [[nodiscard]] boost::asio::awaitable<Result<McpToolOutput>> run(const McpServerConfig& server,
                                                                  const McpToolInvocation& invocation) override;
};

}  // namespace morlith
