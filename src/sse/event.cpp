/*
 * Frames one server-sent event as an event line, a data line, and a closing blank line.
 */
#include "sse/event.hpp"

namespace morlith {

std::string SseEvent::to_wire() const {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  out += "event: ";
  out += event;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

}  // namespace morlith
