// File: executor/mcp_session.hpp
//
// One MCP tool call spoken with a server that is already running, over its
// standard input and output (see mcp_wire.hpp for the messages' framing):
//
//   1. "initialize" (id 1, protocol version "2024-11-05", client "morlith"),
//      whose answer is not examined;
//   2. the "notifications/initialized" notification;
//   3. when the server announced a "tools" capability (any value), the
//      "tools/list" probe with the next id; a failed probe is logged at
//      DEBUG and the call goes on without a tools list;
//   4. for a read-only server, the read-only tool policy (read_only.hpp):
//      "MCP server '<label>' is read-only and rejected tool '<tool>' by
//      metadata" (a tools list was read) or "... by name heuristic";
//   5. "tools/call" with the next id: 2, or 3 after an answered probe.
//
// Example:
//   Result<json::Value> answer = co_await mcp::call_tool(to_server, from_server, server, invocation);
//   // ... end the server, read its standard error ...
//   Result<McpToolOutput> out = mcp::tool_output_from_answer(*answer, stderr_text);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string_view>

#include "common/error.hpp"
#include "executor/config.hpp"
#include "executor/invocation.hpp"
#include "executor/mcp_wire.hpp"

namespace morlith::mcp {

// call_tool()
//
// Runs the exchange above and gives the whole answer to "tools/call". Fails with
// the first failure of writing or reading (mcp_wire.hpp) or with the
// read-only refusal. Cancelling the awaiting coroutine cancels the pending
// read or write.
[[nodiscard]] boost::asio::awaitable<Result<json::Value>> call_tool(boost::asio::posix::stream_descriptor& to_server,
                                                                    McpReader& from_server,
                                                                    const McpServerConfig& server,
                                                                    const McpToolInvocation& invocation);

// tool_output_from_answer()
//
// The call's outcome from the "tools/call" answer: an answer with an
// "error" member fails with "MCP tool call failed: <error as compact
// JSON>" followed by stderr_suffix(stderr_text); otherwise the output is
// the answer's "result" (an empty object when it has none), with status
// "failed" when its "isError" is true and "completed" otherwise. Pure.
[[nodiscard]] Result<McpToolOutput> tool_output_from_answer(const json::Value& answer, std::string_view stderr_text);

}  // namespace morlith::mcp
