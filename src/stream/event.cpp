#include "stream/event.hpp"

#include "http/response.hpp"

namespace morlith {

std::string SseEvent::to_wire() const { return http::format_event(event, data); }

std::string take_wire(std::vector<SseEvent>& events) {
  // The first event's text is the start: a single event, a stream's usual
  // step, is not copied again.
  std::string wire = events.empty() ? std::string() : events.front().to_wire();
  for (std::size_t i = 1; i < events.size(); ++i) wire += events[i].to_wire();
  events.clear();
  return wire;
}

}  // namespace morlith
