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
//   add_loaded_tools(chat.tools, items);  // the request's tools, then those loaded
//   ChatMessage m = output_message(parse(R"({"type":"tool_search_output","call_id":"c1","execution":"client",
//                                            "tools":[{"type":"function","name":"f"}]})"));
//   // {"role": "tool", "content": "Tools loaded: f", "tool_call_id": "c1"}
//
// Pure functions; thread-safe.
#pragma once

#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// add_loaded_tools()
//
// Appends to `tools` (the request's own chat tools) the tools that the
// client tool search outputs among `items` loaded ("tool_search_output"
// items with "execution": "client" and a "tools" list), converted as the
// request's own, in item order, each unless a tool before it has its
// function's name (translate/tools.hpp's add_new_tools()). So every
// function an output loaded is offered to the model under its name: as
// the output's copy, or as the copy of that name that came first (the
// request's own, or an earlier output's). Never fails.
void add_loaded_tools(std::vector<ChatTool>& tools, const std::vector<json::Value>& items);

// output_message()
//
// The tool message of a tool-output item (translate/tool_output.hpp): for
// a client tool search output, role "tool", its string "call_id" (else "")
// as `tool_call_id`, and a text naming the functions its tools convert to,
// each once in the order of their first mention ("Tools loaded: a, b"):
// all of them are offered under those names (add_loaded_tools()), whichever
// copy of a name the model is offered. "No tools loaded." when the output
// loads no function at all. For any other item, tool_message(). Never fails.
[[nodiscard]] ChatMessage output_message(const json::Value& item);

}  // namespace morlith::translate
