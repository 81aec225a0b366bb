// File: executor/invocation.hpp
//
// The local tool calls that the model asks for, taken from output items,
// and their results:
//   McpToolInvocation::from_response_item()      an "mcp_tool_call" item
//   ComputerActionInvocation::from_response_item() a "computer_call" item
//   McpToolOutput / ComputerActionOutput          status + output JSON,
//                                                 with failed(message)
//
// Example:
//   auto inv = McpToolInvocation::from_response_item(
//       {{"type", "mcp_tool_call"}, {"name", "read"}, {"arguments", R"({"p":1})"}});
//   inv->server_label;  // "remote_mcp"
//
// Pure values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace morlith {

struct McpToolInvocation {
  std::string server_label;
  std::string name;
  json::Value arguments;

  // None unless the item's "type" is "mcp_tool_call". The label falls back
  // to "remote_mcp", the name to "unknown"; string arguments holding JSON
  // are parsed, other strings kept, an absent value gives {}.
  [[nodiscard]] static std::optional<McpToolInvocation> from_response_item(const json::Value& item);
};

struct ComputerActionInvocation {
  std::string call_id;
  std::string display;
  json::Value action;
  // Whether the action or the item named the display; false when `display`
  // is the "default" fallback.
  bool display_named = false;

  // None unless the item's "type" is "computer_call" with a string
  // "call_id". The display is the action's "display" (when that key holds
  // a string), else, when the action has no "display" key, its
  // "environment" string, else the item's "display" string, else "default".
  [[nodiscard]] static std::optional<ComputerActionInvocation> from_response_item(const json::Value& item);
};

struct McpToolOutput {
  std::string status;  // "completed" or "failed"
  json::Value output;

  // Status "failed", output {"error": {"message", "type": "mcp_executor_error"}}.
  [[nodiscard]] static McpToolOutput failed(std::string_view message);
};

struct ComputerActionOutput {
  std::string status;
  json::Value output;

  // Status "failed", output {"error": {"message", "type": "computer_executor_error"}}.
  [[nodiscard]] static ComputerActionOutput failed(std::string_view message);
  // Status "completed" with `output`.
  [[nodiscard]] static ComputerActionOutput succeeded(json::Value output);
};

}  // namespace morlith
