// File: stream/events.hpp
//
// Framing of the events of one translated stream (live or replayed) and the
// output items that announce the model's tool calls.
//
//   event_with_sequence()       numbers one event and frames its payload
//   response_tool_call_json()   a tool-call item's JSON while in progress /
//                               completed
//
// Example:
//   std::uint32_t seq = 0;
//   auto e = event_with_sequence(seq, "response.created", {{"type", "response.created"}});
//   // e.data == {"sequence_number":1,"type":"response.created"}
//
// Pure functions (the counter belongs to the caller's stream).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "types/output.hpp"
#include "stream/event.hpp"

namespace morlith {

// event_with_sequence()
//
// Advances `counter` and, when `payload` is an object, stamps it with
// "sequence_number" (replacing any earlier one); a non-object payload is
// framed unchanged but still uses up a number.
[[nodiscard]] SseEvent event_with_sequence(std::uint32_t& counter, std::string_view name, json::Value payload);

// event_with_response()
//
// event_with_sequence() of {"type": name, "response": R}, where R is the
// response object whose compact JSON text is `response_text`: the text goes
// into the payload as it stands.
[[nodiscard]] SseEvent event_with_response(std::uint32_t& counter, std::string_view name,
                                           std::string_view response_text);

// response_tool_call_json()
//
// A tool-call item (translate/tool_call_item.hpp) as the stream announces
// it: completed as it is, or while in progress with status "in_progress"
// and empty "arguments" (when it has arguments).
[[nodiscard]] json::Value response_tool_call_json(const ResponsesOutputItem& item, bool in_progress);

}  // namespace morlith
