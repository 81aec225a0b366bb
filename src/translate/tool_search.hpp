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
//   loaded_tools(items);  // the "tools" of each client tool search output
//   output_message(parse(R"({"type":"tool_search_output","call_id":"c1","execution":"client",
//                            "tools":[{"type":"function","name":"f"}]})"));
//   // {"role": "tool", "content": "Tools loaded: f", "tool_call_id": "c1"}
//
// Pure functions; thread-safe.
#pragma once

#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// loaded_tools()
//
// The tools that the client-side tool search outputs among `items` loaded
// ("tool_search_output" items with "execution": "client" and a "tools"
// list), in item order. Never fails.
[[nodiscard]] std::vector<json::Value> loaded_tools(const std::vector<json::Value>& items);

// output_message()
//
// The tool message of a tool-output item (translate/tool_output.hpp): for
// a client tool search output, role "tool", its string "call_id" (else "")
// as `tool_call_id`, and a text naming the functions its tools are offered
// to the model as ("Tools loaded: a, b"; "No tools loaded." without any);
// for any other, tool_message(). Never fails.
[[nodiscard]] ChatMessage output_message(const json::Value& item);

}  // namespace morlith::translate
