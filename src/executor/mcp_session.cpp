/*
 * Speaks one MCP tool call over an already open pipe pair and converts the answer into an output.
 * call_tool sends and reads JSON-RPC messages through send_jsonrpc and McpReader, returning at the
 * first failure. Initialize uses id 1, and next_id is shared between the optional tools/list probe
 * and the final call. tool_output_from_answer also takes the server's standard error text, so it
 * is applied separately once the caller has that text.
 */
#include "executor/mcp_session.hpp"

#include "executor/child_output.hpp"
#include "executor/log.hpp"
#include "executor/read_only.hpp"
#include "json/writer.hpp"

namespace morlith::mcp {
using executor_detail::logger;

namespace {

namespace asio = boost::asio;

json::Value request(std::uint64_t id, std::string_view method, json::Value params) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// Only the presence of a "tools" key in result.capabilities counts, so {"tools": {}} and {"tools":
// null} both count. A missing or non-object result or capabilities gives false.
bool announces_tools(const json::Value& answer) {
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return false;
  auto capabilities = result->find("capabilities");
  return capabilities != result->end() && capabilities->is_object() && capabilities->contains("tools");
}

}  // namespace

asio::awaitable<Result<json::Value>> call_tool(asio::posix::stream_descriptor& to_server, McpReader& from_server,
                                               const McpServerConfig& server, const McpToolInvocation& invocation) {
  const json::Value initialize =
      request(1, "initialize",
              {{"capabilities", json::Value::object()},
               {"clientInfo", {{"name", "morlith"}, {"version", "1.0.0"}}},
               {"protocolVersion", "2024-11-05"}});
  if (auto sent = co_await send_jsonrpc(to_server, initialize); !sent) {
    co_return std::unexpected(std::move(sent).error());
  }
  auto initialized = co_await from_server.read_jsonrpc_response(1);
  if (!initialized) co_return std::unexpected(std::move(initialized).error());
  const json::Value notification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (auto sent = co_await send_jsonrpc(to_server, notification); !sent) {
    co_return std::unexpected(std::move(sent).error());
  }
  // Id 1 was used by initialize, and the notification carries no id.
  std::uint64_t next_id = 2;

  std::optional<json::Value> tools_list;
  if (announces_tools(*initialized)) {
    auto probe = co_await list_mcp_tools(to_server, from_server, next_id);
    // Only an answered probe consumes its id. The call then uses 3 after a successful probe and 2
    // otherwise.
    if (probe) {
      tools_list = std::move(*probe);
      ++next_id;
    } else {
      logger().debug("MCP server '{}' tools/list probe skipped or failed: {}", server.label, probe.error().message());
    }
  }

  // Servers that are not read-only skip this check. Without a tools list a null pointer is passed,
  // and the refusal then names "name heuristic" instead of "metadata".
  if (server.read_only && !mcp_tool_allowed_by_metadata(invocation.name, tools_list ? &*tools_list : nullptr)) {
    co_return fail("MCP server '" + server.label + "' is read-only and rejected tool '" + invocation.name + "' by " +
                   (tools_list ? "metadata" : "name heuristic"));
  }

  const json::Value call =
      request(next_id, "tools/call", {{"arguments", invocation.arguments}, {"name", invocation.name}});
  if (auto sent = co_await send_jsonrpc(to_server, call); !sent) co_return std::unexpected(std::move(sent).error());
  // The whole answer object for the call's id is returned; turning it into an output is left to
  // tool_output_from_answer.
  co_return co_await from_server.read_jsonrpc_response(next_id);
}

Result<McpToolOutput> tool_output_from_answer(const json::Value& answer, std::string_view stderr_text) {
  // An "error" member decides the outcome whatever "result" holds. For example, {"error": {"code":
  // -1}} fails with "MCP tool call failed: {"code":-1}" followed by the stderr suffix.
  if (auto error = answer.find("error"); error != answer.end()) {
    return fail("MCP tool call failed: " + json::to_string(*error) + stderr_suffix(stderr_text));
  }
  McpToolOutput output;
  auto result = answer.find("result");
  output.output = result == answer.end() ? json::Value::object() : *result;
  auto is_error = output.output.is_object() ? output.output.find("isError") : output.output.end();
  // {"result": {"isError": true, "content": [...]}} keeps the result as output with status
  // "failed". A missing or false isError, or a result that is not an object, gives "completed".
  const bool failed = output.output.is_object() && is_error != output.output.end() && *is_error == true;
  output.status = failed ? "failed" : "completed";
  return output;
}

}  // namespace morlith::mcp
