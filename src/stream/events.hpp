// File: stream/events.hpp
//
// Framing of the events of one translated stream (live or replayed) and the
// output items that announce the model's tool calls.
//
//   event_with_sequence()       numbers one event and frames its payload
//   response_tool_call_item()   an upstream tool call as an output item:
//                               "apply_patch" -> function call "exec_command",
//                               "local_computer" -> computer call,
//                               "local_mcp_call" -> MCP tool call
//   response_tool_call_json()   the item's JSON while in progress / completed
//
// Example:
//   std::uint32_t seq = 0;
//   auto e = event_with_sequence(seq, "response.created", {{"type", "response.created"}});
//   // e.data == {"sequence_number":1,"type":"response.created"}
//
// Pure functions (the counter belongs to the caller's stream).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "stream/event.hpp"

namespace morlith {

// event_with_sequence()
//
// Advances `counter` and, when `payload` is an object, stamps it with
// "sequence_number" (replacing any earlier one); a non-object payload is
// framed unchanged but still uses up a number.
[[nodiscard]] SseEvent event_with_sequence(std::uint32_t& counter, std::string_view name, json::Value payload);

struct ResponseToolCallItem {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> server_label;
  std::optional<std::string> arguments;
  std::optional<json::Value> action;
  std::string item_type;  // "function_call", "mcp_tool_call" or "computer_call"

  bool operator==(const ResponseToolCallItem&) const = default;
};

// The server label, tool name and arguments text of a "local_mcp_call".
struct LocalMcpCall {
  std::string server_label;
  std::string tool_name;
  std::string arguments;
};

[[nodiscard]] LocalMcpCall local_mcp_call_from_arguments(std::string_view arguments);

[[nodiscard]] ResponseToolCallItem response_tool_call_item(std::string_view call_id, std::string_view name,
                                                           std::string_view arguments);

[[nodiscard]] json::Value response_tool_call_json(const ResponseToolCallItem& item, std::string_view call_id,
                                                  bool in_progress);

}  // namespace morlith
