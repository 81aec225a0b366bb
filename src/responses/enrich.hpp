// File: responses/enrich.hpp
//
// What a create-response request leaves in the objects the gateway stores
// and echoes back:
//   enrich_response_object()        copies the request's settings into a
//                                   response object ("tools", "store",
//                                   "temperature", ...), then applies its
//                                   `max_tool_calls` limit;
//   response_input_items()          the request's input as the list of input
//                                   items stored per response and per
//                                   conversation, each with an "id";
//   conversation_id_from_request()  the conversation a request is attached to.
//
// Example:
//   auto req = ResponsesRequest::decode(R"({"model":"m","input":"hi","store":false})");
//   json::Value extra = enrich_response_object(json::Value::object(), *req);
//   extra["store"];                         // false
//   extra["tool_choice"];                   // "auto"
//   response_input_items(req->input)[0]["id"];  // "item_" + 32 hex digits
//
// Pure functions of their arguments (apart from the clock and the random
// ids); thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "session/input_items.hpp"
#include "types/request.hpp"

namespace morlith::responses {

// enrich_response_object()
//
// Returns `object` (which must be a JSON object) with these keys replaced
// from `request`: "created_at" (now, Unix seconds), "background" (false
// unless true), "error" and "incomplete_details" (null: the merge keeps an
// answer's own, of one that failed or stopped short), "previous_response_id" (null when
// absent), "parallel_tool_calls" (true when absent), "store" (true when
// absent), "truncation" ("disabled"), "tools" (the list, [] when none),
// "tool_choice" ("auto"), "temperature" and "top_p" (null when absent or not
// finite), "max_output_tokens" and "max_tool_calls" (null), "metadata" ({}),
// "instructions" (else `system`, else null), "reasoning" ({"effort",
// "summary"} with nulls, or null), "text" ({"format": {"type": "text"}});
// "prompt_cache_key", "prompt_cache_retention", "safety_identifier" and
// "service_tier" only when the request carries them. With `max_tool_calls`
// set, function-call items of an "output" list beyond the limit are then
// dropped and the object marked "incomplete". Never fails.
[[nodiscard]] json::Value enrich_response_object(json::Value object, const ResponsesRequest& request);

// write_echoed_settings()
//
// The values enrich_response_object() sets from `request`, except "tools",
// written one after the other onto `text` as members ("key":value followed
// by a comma), each noted in `out` with its key and the place of its value
// in `text`, in the order of their keys. The limit on tool calls is written
// as the value it is and not applied.
struct EchoedSetting {
  std::string_view key;  // a literal
  std::size_t start = 0;
  std::size_t size = 0;
};
void write_echoed_settings(const ResponsesRequest& request, std::string& text, std::vector<EchoedSetting>& out);

// response_input_items()
//
// A plain-text input becomes one user message item with the id "item_" and
// 32 random hex digits. A list input keeps its length and order: an object
// without "id" gets "item_<position>" (from 0), a null element becomes
// {"id": "item_<position>"}, other non-object elements are kept as they are;
// tool-output items ("function_call_output", "mcp_tool_call_output",
// "computer_call_output", "custom_tool_call_output", "tool_search_output")
// get "status": "completed" when they have none and "output": null when they
// have a "call_id" but no "output". Never fails.
// Takes the input by value: a caller done with its request moves it in, and
// the items are its own rather than copies.
[[nodiscard]] std::vector<json::Value> response_input_items(ResponsesInput input);

// stored_input_items()
//
// The items response_input_items() makes of `input`, with `extra` after
// them, as a response stores them: a plain-text input without extra items
// is kept as its text (see InputItems).
[[nodiscard]] SharedItems stored_input_items(ResponsesInput input, std::vector<json::Value> extra);

// conversation_id_from_request()
//
// A non-empty string `conversation`, or the non-empty string "id" of an
// object `conversation`; an object without such an id yields a new
// "conv_" + 32 hex digits on every call; anything else (absent, "", a
// number, ...) yields nothing.
[[nodiscard]] std::optional<std::string> conversation_id_from_request(const ResponsesRequest& request);

}  // namespace morlith::responses
