// File: stream/chunks.hpp
//
// The chunk loop of a streamed answer, one upstream event at a time:
// handle_stream_data() takes the data text of one server-sent event of the
// upstream's body, updates the StreamState and appends the client events it
// causes (the reasoning and message items, each announced once with its
// text part opened, and one delta event per non-empty piece; the events are
// those of stream/events.hpp). Tool-call fragments are only gathered.
//
// Example:
//   std::vector<SseEvent> out;
//   handle_stream_data(state, R"({"choices":[{"delta":{"content":"Hi"}}]})", out);
//   // out: output_item.added (message, index 0), content_part.added,
//   //      output_text.delta "Hi"
//   handle_stream_data(state, " [DONE] ", out);  // kDone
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

// escape_controls(): `s` with control characters written as \xNN, for
// quoting upstream bytes in log lines.
[[nodiscard]] std::string escape_controls(std::string_view s);

}  // namespace morlith
