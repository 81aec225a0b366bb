// File: http/response.hpp
//
// What a route handler answers: a status, a content type, extra header
// fields and either a body held in memory or an event stream.
//
// An event stream is a pull source: the server calls `next()` for one chunk
// at a time (a whole event, already framed), writes it as one HTTP chunk and
// only then pulls again, so nothing is produced ahead of the client. When
// 15 s pass without a chunk, the server writes the keep-alive comment ":\n\n"
// on a timer of its own, never interrupting a pending `next()`. When the
// client goes away or a write fails, the server cancels the pending `next()`
// through its cancellation slot (terminal cancellation) and drops the source.
// When the server stops while the stream is open (the drain time has run
// out, or at the start of the stop for a source that ends_at_server_stop()),
// it cancels the pending `next()` the same way, sends the chunk that
// `on_server_stop()` gives, and ends the body properly before it closes.
//
// Example:
//   co_return http::text(404, "not found");
//   co_return http::json(200, R"({"status":"ok"})");
//   co_return http::event_stream(std::make_shared<MyEvents>(...));
//
//   class MyEvents : public http::EventSource {
//     asio::awaitable<std::optional<std::string>> next() override {
//       if (done_) co_return std::nullopt;
//       co_return http::format_event("response.created", data);
//     }
//   };
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace morlith::http {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";
inline constexpr std::string_view kEventStream = "text/event-stream";

// EventSource: the body of an event-stream response.
class EventSource {
 public:
  virtual ~EventSource() = default;

  // next()
  //
  // Produces the next chunk to send (one framed event, or several), or an
  // empty optional when the stream has ended. The server calls it on the
  // connection's lane, one call at a time, and calls it again only after
  // the previous chunk was written. The call may be cancelled (terminal
  // cancellation) when the client goes away; it should then return or throw
  // promptly. An exception ends the stream and is logged.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;

  // on_server_stop()
  //
  // The server is stopping while the stream is still open and will not pull
  // again; a pull that was in progress has been cancelled and has ended.
  // Returns a last chunk to send before the stream's end (a failure event
  // telling the client why the stream ends early), or nothing. Called at
  // most once, on the connection's lane. The default sends nothing.
  [[nodiscard]] virtual std::optional<std::string> on_server_stop() { return std::nullopt; }

  // ends_at_server_stop()
  //
  // True for a stream that only waits on work others do (a replay that
  // follows a response): the server then does not let it run through the
  // drain but ends it as soon as it starts to stop (or at once, when the
  // stream starts while the server is stopping), as above: the pending
  // pull is cancelled and on_server_stop()'s chunk goes out. The default
  // is false: the stream runs on until it ends or the drain time is over.
  [[nodiscard]] virtual bool ends_at_server_stop() const { return false; }
};

using EventSourcePtr = std::shared_ptr<EventSource>;

struct Response {
  unsigned status = 200;
  std::string content_type;      // empty: no Content-Type field
  std::vector<Header> headers;   // extra fields, written as given
  std::string body;              // ignored when `events` is set
  EventSourcePtr events;         // set: the body is this event stream
  // Freed once the answer has been written: what the handler built it
  // from, so that freeing it does not hold the answer up.
  std::shared_ptr<const void> keep_until_written;
};

// text(), json()
//
// A response with `body` and the content type "text/plain; charset=utf-8" or
// "application/json". json() does not check that `body` is JSON.
[[nodiscard]] Response text(unsigned status, std::string body);
[[nodiscard]] Response json(unsigned status, std::string body);

// event_stream()
//
// Status 200, content type "text/event-stream" and "cache-control:
// no-cache"; the body is pulled from `source`.
[[nodiscard]] Response event_stream(EventSourcePtr source);

// format_event()
//
// Frames one server-sent event: "event: <name>\n" (left out when `name` is
// empty), one "data: " line per line of `data`, then a blank line.
// Example: format_event("ping", "{}") == "event: ping\ndata: {}\n\n"
[[nodiscard]] std::string format_event(std::string_view name, std::string_view data);

}  // namespace morlith::http
