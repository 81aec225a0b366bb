// File: stream/event.hpp
//
// SseEvent: one server-sent event as the gateway sends it to clients, an
// event name and one line of compact JSON data. Its wire form is framed by
// http::format_event(), the one event framer of the gateway.
//
// Example:
//   SseEvent e{"response.created", R"({"type":"response.created"})"};
//   e.to_wire();  // "event: response.created\ndata: {...}\n\n"
#pragma once

#include <string>
#include <vector>

namespace morlith {

struct SseEvent {
  std::string event;
  std::string data;  // compact JSON text: never holds a line break

  // to_wire()
  //
  // The text/event-stream form: the event line, the data line, a blank line.
  [[nodiscard]] std::string to_wire() const;

  bool operator==(const SseEvent&) const = default;
};

// take_wire()
//
// The wire forms of `events` one after the other, to go out in one write;
// `events` is left empty.
[[nodiscard]] std::string take_wire(std::vector<SseEvent>& events);

}  // namespace morlith
