// File: translate/tool_call_item.hpp
//
// tool_call_item(): one upstream tool call as a Responses output item. The
// one mapper of the blocking reply (translate/blocking_reply.hpp) and the
// streamed answer:
//   "local_computer"  -> "computer_call" "cc_<call id>", the arguments as
//                        its action ({"type": "unknown"} when they are not
//                        JSON or absent);
//   "local_mcp_call"  -> "mcp_tool_call" "mcp_<call id>", server label, tool
//                        name and arguments taken from the arguments;
//   any other name    -> "function_call" "fc_<call id>".
// Every item is "completed".
//
// The two answers differ on purpose, and ToolCallMapping names each
// difference:
//   rename_apply_patch  the stream announces "apply_patch" as
//                       "exec_command"; the blocking reply keeps the name;
//   unparsable_mcp      what "local_mcp_call" arguments that are not JSON
//                       give: the blocking reply passes the call on as
//                       received (name "local_mcp_call", the raw text, no
//                       server label); the stream falls back to server
//                       "remote_mcp", tool "unknown", arguments "{}".
//
// chat_tool_call() maps the other way: an item of a call that a client sends
// back becomes the Chat Completions tool call the upstream made, so that
// the model sees its own call again ("mcp_tool_call" as `local_mcp_call`,
// "computer_call" as `local_computer`, "function_call" under its name).
//
// Example:
//   tool_call_item("c1", "apply_patch", R"({"p":1})", kStreamedCalls);
//   // {"type": "function_call", "id": "fc_c1", "name": "exec_command", ...}
//   chat_tool_call(item of {"type": "computer_call", "call_id": "c2", "action": {"type": "screenshot"}});
//   // {"function": {"arguments": "{\"type\":\"screenshot\"}", "name": "local_computer"}, "id": "c2", "type": "function"}
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "types/output.hpp"

namespace morlith::translate {

struct ToolCallMapping {
  enum class UnparsableMcp {
    kPassOn,     // name "local_mcp_call", the raw arguments, no server label
    kFallBack,   // server "remote_mcp", tool "unknown", arguments "{}"
  };
  bool rename_apply_patch = false;
  UnparsableMcp unparsable_mcp = UnparsableMcp::kPassOn;
};

inline constexpr ToolCallMapping kBlockingReplyCalls{.rename_apply_patch = false,
                                                     .unparsable_mcp = ToolCallMapping::UnparsableMcp::kPassOn};
inline constexpr ToolCallMapping kStreamedCalls{.rename_apply_patch = true,
                                                .unparsable_mcp = ToolCallMapping::UnparsableMcp::kFallBack};

// call_item_id()
//
// The id of the item of the call `call_id` to the function `name`, as
// tool_call_item() gives it ("mcp_", "cc_" or "fc_" and the call id).
[[nodiscard]] std::string call_item_id(std::string_view call_id, std::string_view name);

// call_item_type()
//
// The type of the item of a call to the function `name`, as
// tool_call_item() gives it: "mcp_tool_call", "computer_call" or
// "function_call".
[[nodiscard]] std::string_view call_item_type(std::string_view name);

// tool_call_item()
//
// The item described above for the call `call_id` of function `name` with
// `arguments` (nothing: the call carried none; a function call then has no
// "arguments"). Never fails.
[[nodiscard]] ResponsesOutputItem tool_call_item(std::string call_id, std::string_view name,
                                                 std::optional<std::string> arguments,
                                                 const ToolCallMapping& mapping);

// is_call_item_type()
//
// Whether an input item of type `type` is a call that chat_tool_call()
// maps: "function_call", "mcp_tool_call" or "computer_call" (byte-exact).
[[nodiscard]] bool is_call_item_type(std::string_view type) noexcept;

// chat_tool_call()
//
// The Chat Completions tool call {"function": {"arguments", "name"}, "id",
// "type": "function"} of a call item, its "id" the item's "call_id" (the
// empty text when that is not a string):
//   "function_call"  its "name" and "arguments" ("" and "{}" when they are
//                    not strings);
//   "mcp_tool_call"  `local_mcp_call` with the arguments
//                    {"arguments": <the item's "arguments" read as JSON, {}
//                    when absent, the text itself when it is not JSON>,
//                    "server_label": <its label, when a string>, "tool":
//                    <its "name", when a string>}; an item that the blocking
//                    reply passed on unread (named `local_mcp_call`, no
//                    server label) gives back its raw arguments text;
//   "computer_call"  `local_computer` with its "action" as the arguments
//                    ("{}" without one).
// Nothing for any other item (see is_call_item_type()).
[[nodiscard]] std::optional<json::Value> chat_tool_call(const json::Value& item);

}  // namespace morlith::translate
