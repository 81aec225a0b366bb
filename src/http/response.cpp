/*
 * Builds Response values for plain text, JSON and server-sent event streams, and frames single
 * server-sent events.
 */
#include "http/response.hpp"

#include <utility>

#include "common/ascii.hpp"

namespace morlith::http {

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = kTextPlain;
  r.body = std::move(body);
  return r;
}

Response json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = kApplicationJson;
  r.body = std::move(body);
  return r;
}

Response event_stream(EventSourcePtr source) {
  Response r;
  r.status = 200;
  r.content_type = kEventStream;
  r.headers.push_back({"cache-control", "no-cache"});
  r.events = std::move(source);
  return r;
}

std::string format_event(std::string_view name, std::string_view data) {
  std::string out;
  // The 16 extra bytes cover "event: ", "data: " and the line breaks of a one-line event.
  out.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  // One data line per line of the data; "\r\n", "\r" and "\n" all end a line.
  std::size_t start = 0;
  // There is always at least one data line, so empty data gives "data: \n".
  for (;;) {
    const auto end = find_line_break(data, start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    // "\r\n" counts as one break: "a\r\nb" gives "data: a\ndata: b\n". Data ending in a break gets
    // a last empty data line.
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

}  // namespace morlith::http
