// File: translate/tool_search.hpp
//
// The client-side tool search in the request translation. A client that
// runs its tool search itself (a "tool_search" tool with "execution":
// "client") answers the model's search with a "tool_search_output" item
// whose "tools" it loaded for the model (namespaces, functions). The call
// goes upstream as the model's call of `tool_search`
// (translate/tool_call_item.hpp), its output as the tool message here,
// and the tools it loaded are offered to the model with the request's
// own (converted by the same rules, translate/tools.hpp).
//
// Example:
//   OfferedByOutput offered = add_loaded_tools(chat.tools, items);  // what each output offered
//   ChatMessage m = output_message(parse(R"({"type":"tool_search_output","call_id":"c1","execution":"client",
//                                            "tools":[{"type":"function","name":"f"}]})"));
//   // {"role": "tool", "content": "Tools loaded: f", "tool_call_id": "c1"}
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// The names of the functions each client tool search output offered the
// model, by the output item's address.
using OfferedByOutput = std::unordered_map<const json::Value*, std::vector<std::string>>;

// add_loaded_tools()
//
// Appends to `tools` (the request's own chat tools) the tools that the
// client tool search outputs among `items` loaded ("tool_search_output"
// items with "execution": "client" and a "tools" list), converted as the
// request's own, in item order, each unless a tool before it has its
// function's name (translate/tools.hpp's add_new_tools()). Returns, for
// each such output, the names of the functions it added: those its tool
// message names. Never fails.
[[nodiscard]] OfferedByOutput add_loaded_tools(std::vector<ChatTool>& tools, const std::vector<json::Value>& items);

// output_message()
//
// The tool message of a tool-output item (translate/tool_output.hpp): for
// a client tool search output, role "tool", its string "call_id" (else "")
// as `tool_call_id`, and a text naming the functions its tools convert to
// ("Tools loaded: a, b"; "No tools loaded." without any): what the output
// says on its own, whatever else a request offers; for any other,
// tool_message(). Never fails.
[[nodiscard]] ChatMessage output_message(const json::Value& item);

// name_offered_tools()
//
// Makes the tool message `message` of the client tool search output
// `item` name only the functions `offered` (add_loaded_tools() of the
// request) says it offered: a loaded tool that an earlier one of its name
// kept out is not named. Other messages are left alone.
void name_offered_tools(ChatMessage& message, const json::Value& item, const OfferedByOutput& offered);

}  // namespace morlith::translate
