// File: translate/tools.hpp
//
// Conversion of the tools of a Responses request into Chat Completions
// function tools. A Chat Completions upstream understands only
// {"type": "function", "function": {...}}; every Responses tool kind is
// mapped onto that shape here:
//   - "function": the members name, description, parameters, strict copied;
//   - "custom": a function of the same name taking one "input" string, or,
//     for "apply_patch", the parameters of a shell command;
//   - "local_shell": a function with the tool's own parameters (logged);
//   - "computer_use", "computer_use_preview": the function `local_computer`;
//   - "mcp", "remote_mcp": the function `local_mcp_call`;
//   - "namespace": its inner tools, each renamed "<prefix>__<name>"
//     (namespaced_name());
//   - anything else: a generic function named after the type.
// A tool that already has a "function" member is taken as converted and
// copied through. Search tools are dropped from the request's list (the
// gateway answers file search itself and looks for web search in the
// unconverted list).
//
// Example:
//   json::Value t = json::Value::object();
//   t["type"] = "mcp";
//   t["server_label"] = "docs";
//   json::Value f = convert_tool(t);
//   // f["function"]["name"] == "local_mcp_call", f["type"] == "function"
//
// The converted values are untyped objects, so they are written with sorted
// keys (json/writer.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// Names of the functions that stand for tools the gateway runs itself.
inline constexpr std::string_view kLocalComputerFunction = "local_computer";
inline constexpr std::string_view kLocalMcpFunction = "local_mcp_call";

// The function that stands for the client-side tool search (the generic
// rule's name for a "tool_search" tool).
inline constexpr std::string_view kToolSearchFunction = "tool_search";

// namespaced_name()
//
// The function name the namespace rule gives the tool `name` of the
// namespace `namespace_name`: the namespace's name without one trailing
// "__", then "__", then `name`.
// Example: namespaced_name("mcp__everything", "echo") == "mcp__everything__echo";
//          namespaced_name("fs__", "read") == "fs__read".
[[nodiscard]] std::string namespaced_name(std::string_view namespace_name, std::string_view name);

// is_client_tool_search()
//
// Whether `tool` is a "tool_search" tool that the client runs itself
// ("execution": "client"). The hosted one ("server", or no "execution") is
// not.
[[nodiscard]] bool is_client_tool_search(const json::Value& tool);

// convert_tool()
//
// Converts one Responses tool. Returns a function tool object, a JSON array
// of function tools (for a namespace only), or a copy of the input when the
// input is not an object or already has a "function" member. Nothing is
// validated and nothing fails: members of an unexpected JSON type are
// treated as absent where a string or size is needed, and copied unchanged
// where the rule copies members.
//
// Logs "🐚 local_shell tool converted" at INFO through the default logger for
// every local shell tool it converts (also one nested in a namespace).
// Thread-safe: a pure function of its argument apart from that log line.
//
// Example:
//   convert_tool(parse(R"({"type":"function","name":"f"})"))
//   // == {"function":{"name":"f"},"type":"function"}
[[nodiscard]] json::Value convert_tool(const json::Value& tool);

// convert_request_tools()
//
// Converts a request's tool list in order: tools of the types "web_search",
// "file_search", "web_search_preview" and "file_search_preview" are
// skipped, every other value goes through convert_tool(), and an array
// result is spliced in element by element. Values that are not objects are
// therefore kept as they are (an array contributes its elements). Duplicate
// function names are kept; the request translation drops them.
// Never fails. Thread-safe, as convert_tool().
//
// Example:
//   convert_request_tools({web_search_tool, null_value})  // == {null}
[[nodiscard]] std::vector<json::Value> convert_request_tools(const std::vector<json::Value>& tools);

// chat_tools()
//
// The tools of the chat request: convert_request_tools() of `tools`, with
// only the first tool of each function name kept, each as its text. A
// "function" tool, the usual kind and the one with large schemas, is written
// straight from the request's tree, nothing copied. The tools of a
// namespace and a client-side tool search say how the client offered them
// (ChatTool::offered), so that their calls go back in that form. Never
// fails.
//
// Example:
//   chat_tools({parse(R"({"type":"function","name":"f","parameters":{}})")})
//   // == {{R"({"function":{"name":"f","parameters":{}},"type":"function"})", "f"}}
[[nodiscard]] std::vector<ChatTool> chat_tools(const std::vector<json::Value>& tools);

// add_new_tools()
//
// Appends the tools of `more` whose function name no tool of `tools` has
// (tools without a name always), in order: the first of each name stays.
void add_new_tools(std::vector<ChatTool>& tools, std::vector<ChatTool> more);

}  // namespace morlith::translate
