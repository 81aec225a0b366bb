// File: http/event_list.hpp
//
// An event stream whose chunks are all known before it starts: the server
// pulls them one by one, in order, and the stream ends after the last one.
// Used for answers that are built whole and then sent as events (a stored
// response replayed, an image description).
//
// Example:
//   std::vector<std::string> chunks = {format_event("a", "{}"), format_event("b", "{}")};
//   co_return http::event_stream(http::event_list(std::move(chunks)));
//
// Thread safety: one source serves one response, pulled by one server.
#pragma once

#include <string>
#include <vector>

#include "http/response.hpp"

namespace morlith::http {

// event_list()
//
// A source that yields each of `chunks` in order (each an already framed
// event) and then ends; an empty list ends at once. Never waits.
[[nodiscard]] EventSourcePtr event_list(std::vector<std::string> chunks);

}  // namespace morlith::http
