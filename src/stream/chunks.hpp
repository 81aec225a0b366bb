// File: stream/chunks.hpp
//
// The chunk loop of a streamed answer, one upstream event at a time:
// handle_stream_data() takes the data text of one server-sent event of the
// upstream's body, updates the StreamState and appends the client events it
// causes (the reasoning and message items, each announced once with its
// text part opened, and one delta event per non-empty piece; the events are
// those of stream/events.hpp). Tool-call fragments are only gathered.
// close_stream_items() closes what is open once "[DONE]" has come.
//
// One item is open at a time: the reasoning item is closed (its summary
// text and part done, then the item) when the first text or tool call of
// the answer arrives, before the message is added. Reasoning that comes
// after that only joins the remembered text (StreamState::reasoning_text);
// reasoning that only begins after the text or a call becomes an item of
// its own once the stream is done, after the message.
//
// Example:
//   std::vector<SseEvent> out;
//   handle_stream_data(state, R"({"choices":[{"delta":{"reasoning_content":"Hm"}}]})", out);
//   // out: output_item.added (reasoning, index 0), reasoning_summary_part.added,
//   //      reasoning_summary_text.delta "Hm"
//   handle_stream_data(state, R"({"choices":[{"delta":{"content":"Hi"}}]})", out);
//   // out: + reasoning_summary_text.done, reasoning_summary_part.done,
//   //      output_item.done (reasoning), output_item.added (message, index 1),
//   //      content_part.added, output_text.delta "Hi"
//   handle_stream_data(state, " [DONE] ", out);  // kDone
//   auto items = close_stream_items(state, out);  // the two items, in output order
#pragma once

#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "stream/event.hpp"
#include "stream/state.hpp"

namespace morlith {

enum class ChunkStep {
  kContinue,  // read the next event
  kDone,      // "[DONE]" arrived: state.done is set
  kFailed,    // an undecodable chunk: state.stream_error is set
};

[[nodiscard]] ChunkStep handle_stream_data(StreamState& state, std::string_view data, std::vector<SseEvent>& out);

// close_stream_items()
//
// At the end of a stream that got its "[DONE]": closes the reasoning item
// if it is still open and the message item, and announces and closes, in
// one piece after them, a reasoning item for reasoning that had none (it
// began after the text or a tool call). Appends their events to `out` and
// returns the completed items in output order, each as its done event
// carried it (the reasoning item with what had come when it closed).
// state.items_started() is then the index of the first tool-call item.
[[nodiscard]] std::vector<json::Value> close_stream_items(StreamState& state, std::vector<SseEvent>& out);

// escape_controls(): `s` with control characters written as \xNN, for
// quoting upstream bytes in log lines.
[[nodiscard]] std::string escape_controls(std::string_view s);

}  // namespace morlith
