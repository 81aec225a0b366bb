// File: translate/tool_call_item.hpp
//
// tool_call_item(): one upstream tool call as a Responses output item. The
// one mapper of the blocking reply (translate/blocking_reply.hpp) and the
// streamed answer:
//   "local_computer"  -> "computer_call" "cc_<call id>", the arguments as
//                        its action ({"type": "unknown"} when they are not
//                        JSON, absent or the empty object);
//   "local_mcp_call"  -> "mcp_tool_call" "mcp_<call id>", server label, tool
//                        name and arguments taken from the arguments;
//   any other name    -> "function_call" "fc_<call id>".
// Every item is "completed". A call goes back in the form the request
// offered its function in (OfferedCalls):
//   a namespace's tool   -> "function_call" under its own name, with its
//                           "namespace" (the flat name the namespace rule
//                           made, translate/tools.hpp, is not shown);
//   the client-side tool -> "tool_search_call" "tsc_<call id>", "execution"
//   search                  "client", its arguments as the JSON they hold.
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
// "computer_call" as `local_computer`, "function_call" under its name, or
// under the flat name of its namespace's tool, a client's
// "tool_search_call" as `tool_search`).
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

#include <map>
#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"
#include "types/output.hpp"

namespace morlith::translate {

// OfferedCalls: the functions of one request's chat tools whose calls go
// back in the form the client offered them in (ChatTool::offered): the
// tools of its namespaces, by the flat name the upstream was offered, and
// the function of its client-side tool search. Only the tools the chat
// request holds count, so a function the client itself named with "__"
// stays a function.
//
// Example:
//   OfferedCalls offered = OfferedCalls::of(chat_tools(tools));
//   offered.namespaced("mcp__everything__echo");  // {"mcp__everything", "echo"}
//   *offered.flat_name("mcp__everything.echo");    // "mcp__everything__echo"
//
// A plain value; thread-safe to read.
class OfferedCalls {
 public:
  struct Namespaced {
    std::string namespace_name;
    std::string name;  // inside the namespace
  };

  [[nodiscard]] static OfferedCalls of(const std::vector<ChatTool>& tools);

  // The namespace and the own name of the function `function`; nullptr when
  // it is not a namespace's tool.
  [[nodiscard]] const Namespaced* namespaced(std::string_view function) const;
  // The flat name of the namespace's tool that `dotted` names as
  // "<namespace>.<name>" (as clients name it in a tool choice); nullptr when
  // no namespace's tool is named so.
  [[nodiscard]] const std::string* flat_name(std::string_view dotted) const;
  // Whether `function` stands for the client-side tool search.
  [[nodiscard]] bool client_tool_search(std::string_view function) const {
    return tool_search_ && *tool_search_ == function;
  }

 private:
  std::map<std::string, Namespaced, std::less<>> namespaced_;
  std::optional<std::string> tool_search_;
};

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
// `arguments` (nothing: the call had none; a function call then has
// "{}", the API's arguments being a required string), in the form
// `offered` says. A tool search call's arguments
// that are not JSON stay their text, as a JSON string. Never fails.
[[nodiscard]] ResponsesOutputItem tool_call_item(std::string call_id, std::string_view name,
                                                 std::optional<std::string> arguments,
                                                 const ToolCallMapping& mapping,
                                                 const OfferedCalls& offered = OfferedCalls());

// is_call_item_type()
//
// Whether an input item of type `type` is a call that chat_tool_call()
// may map: "function_call", "mcp_tool_call", "computer_call" or
// "tool_search_call" (byte-exact).
[[nodiscard]] bool is_call_item_type(std::string_view type) noexcept;

// chat_tool_call()
//
// The Chat Completions tool call {"function": {"arguments", "name"}, "id",
// "type": "function"} of a call item, its "id" the item's "call_id" (the
// empty text when that is not a string):
//   "function_call"  its "name" and "arguments" ("" and "{}" when they are
//                    not strings); with a string "namespace", the name
//                    namespaced_name() makes of the two;
//   "mcp_tool_call"  `local_mcp_call` with the arguments
//                    {"arguments": <the item's "arguments" read as JSON, {}
//                    when absent, the text itself when it is not JSON>,
//                    "server_label": <its label, when a string>, "tool":
//                    <its "name", when a string>}; an item that the blocking
//                    reply passed on unread (named `local_mcp_call`, no
//                    server label) gives back its raw arguments text;
//   "computer_call"  `local_computer` with its "action" as the arguments
//                    ("{}" without one);
//   "tool_search_call" with "execution": "client"
//                    `tool_search` with its "arguments" as their JSON text
//                    (a string as it is, "{}" without any).
// Nothing for any other item (a hosted tool search's call among them).
[[nodiscard]] std::optional<json::Value> chat_tool_call(const json::Value& item);

}  // namespace morlith::translate
