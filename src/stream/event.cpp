#include "stream/event.hpp"

#include "http/response.hpp"

namespace morlith {

std::string SseEvent::to_wire() const { return http::format_event(event, data); }

}  // namespace morlith
