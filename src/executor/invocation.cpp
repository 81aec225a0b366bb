/*
 * Converts output items from a response into invocation records and builds the failed and
 * succeeded outputs. Items of any other type give no invocation.
 */
#include "executor/invocation.hpp"

#include "json/access.hpp"
#include "json/reader.hpp"

namespace morlith {
namespace {

using json::member;
using json::string_or;

}  // namespace

std::optional<McpToolInvocation> McpToolInvocation::from_response_item(const json::Value& item) {
  const json::Value* type = member(item, "type");
  if (!type || *type != "mcp_tool_call") return std::nullopt;
  McpToolInvocation inv;
  inv.server_label = string_or(member(item, "server_label"), "remote_mcp");
  inv.name = string_or(member(item, "name"), "unknown");
  const json::Value* args = member(item, "arguments");
  // With no arguments the result is {}. A string that parses as JSON is replaced by the parsed
  // value, so "{\"p\":1}" becomes {"p":1} and "5" becomes 5. A string that does not parse, such as
  // "hello", is kept as the string. Any other value is kept as it is.
  if (!args) {
    inv.arguments = json::Value::object();
  } else if (args->is_string()) {
    auto parsed = json::parse(args->get_ref<const std::string&>());
    inv.arguments = parsed ? std::move(*parsed) : *args;
  } else {
    inv.arguments = *args;
  }
  return inv;
}

std::optional<ComputerActionInvocation> ComputerActionInvocation::from_response_item(const json::Value& item) {
  const json::Value* type = member(item, "type");
  const json::Value* call_id = member(item, "call_id");
  if (!type || *type != "computer_call" || !call_id || !call_id->is_string()) return std::nullopt;
  ComputerActionInvocation inv;
  inv.call_id = call_id->get<std::string>();
  const json::Value* action = member(item, "action");
  inv.action = action ? *action : json::Value::object();
  // environment is looked at only when the action has no "display" key at all. So for {"display":
  // 3, "environment": "x"} with the item's "display" set to "y", the display is "y".
  const json::Value* display = member(inv.action, "display");
  const json::Value* environment = display ? nullptr : member(inv.action, "environment");
  const json::Value* item_display = member(item, "display");
  // Set to true up front; only the "default" fallback clears it.
  inv.display_named = true;
  if (display && display->is_string()) {
    inv.display = display->get<std::string>();
  } else if (environment && environment->is_string()) {
    inv.display = environment->get<std::string>();
  } else if (item_display && item_display->is_string()) {
    inv.display = item_display->get<std::string>();
  } else {
    inv.display = "default";
    inv.display_named = false;
  }
  return inv;
}

McpToolOutput McpToolOutput::failed(std::string_view message) {
  return {"failed", {{"error", {{"message", message}, {"type", "mcp_executor_error"}}}}};
}

ComputerActionOutput ComputerActionOutput::failed(std::string_view message) {
  return {"failed", {{"error", {{"message", message}, {"type", "computer_executor_error"}}}}};
}

ComputerActionOutput ComputerActionOutput::succeeded(json::Value output) {
  return {"completed", std::move(output)};
}

}  // namespace morlith
