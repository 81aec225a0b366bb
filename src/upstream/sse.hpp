// File: upstream/sse.hpp
//
// The server-sent-event parser for upstream bodies (the event-stream format
// of the HTML standard), incremental over bytes as they arrive, and a reader
// that pulls an upstream Body through it.
//
// - Lines end with CR, LF or CRLF, also when a CRLF is split between two
//   pieces; a UTF-8 byte-order mark at the very start is skipped.
// - "data:" lines are joined with "\n"; "event:" names the event; "id:" sets
//   the last event id, which later events keep; "retry:" with digits only is
//   reported with its event; lines starting with ':' are comments; unknown
//   fields are ignored; one space after the colon is dropped.
// - A blank line dispatches the event, when it had at least one data line.
// - At the end of the input an event without its closing blank line is
//   dropped.
// - The input must be UTF-8: a bad sequence fails with "UTF8 error: ...".
//
// Example:
//   SseParser p;
//   (void)p.feed("data: a\r\ndata: b\n\nevent: x\ndata:");
//   p.next_event()->data;   // "a\nb"
//   p.next_event();         // nothing yet: the second event is unfinished
//
//   SseReader events(std::move(response.body));
//   while (auto ev = co_await events.next()) { if (!*ev) break; use((*ev)->data); }
//
// See upstream/client.hpp for Body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fifo.hpp"
#include "upstream/client.hpp"

namespace morlith::upstream {

struct SseEvent {
  std::string event;  // empty when no "event:" line came
  std::string data;
  std::string id;     // the last event id at dispatch
  std::optional<std::uint64_t> retry;
};

struct [[nodiscard]] SseError {
  enum class Kind { kUtf8, kParse, kTransport };
  Kind kind;
  // "UTF8 error: ...", "Parse error: ..." or "Transport error: " followed by
  // the upstream client's error text.
  std::string message;
};

class SseParser {
 public:
  // `max_event_bytes` bounds one line and the data of one event.
  explicit SseParser(std::size_t max_event_bytes = std::size_t{16} << 20) : max_event_bytes_(max_event_bytes) {}

  // feed()
  //
  // Parses `bytes`; finished events queue up for next_event(). Fails with
  // kUtf8 at the first byte that is not valid UTF-8 (events that ended
  // before it are still queued) and with kParse when a line or an event's
  // data exceeds the bound. After a failure the parser accepts nothing more.
  std::expected<void, SseError> feed(std::string_view bytes);

  // finish()
  //
  // The input has ended: drops an unfinished event. Fails with kUtf8 when
  // the input ended inside a multi-byte character.
  std::expected<void, SseError> finish();

  // next_event()
  //
  // The oldest finished event, or nothing.
  [[nodiscard]] std::optional<SseEvent> next_event();
  [[nodiscard]] bool has_event() const { return !ready_.empty(); }

 private:
  std::expected<void, SseError> parse(std::string_view text);
  std::expected<void, SseError> line_done();
  std::expected<void, SseError> take_line(std::string_view line);

  std::size_t max_event_bytes_;
  Fifo<SseEvent> ready_;  // an open stream holds a parser: no deque
  std::optional<SseError> failed_;
  std::string utf8_carry_;   // an unfinished multi-byte character
  std::uint64_t offset_ = 0;  // bytes fed so far, for error texts
  bool at_start_ = true;
  bool after_cr_ = false;
  std::string line_;
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
};

// SseReader: the events of an upstream body.
class SseReader {
 public:
  explicit SseReader(std::unique_ptr<Body> body) : body_(std::move(body)) {}

  // next()
  //
  // The next event; an empty optional once the body has ended (an
  // unfinished last event dropped). Fails with kUtf8 or kParse as
  // SseParser does, and with kTransport when the body cannot be read; the
  // events before a failure are delivered first. Cancellation passes on to
  // the body's read (which then removes the transfer).
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<SseEvent>, SseError>> next();

  // ready(), wait()
  //
  // Whether next() would return without reading the body; a wait until the
  // body has more for it (Body::wait_ready()). next() may still wait when
  // what comes holds no whole event.
  [[nodiscard]] bool ready() const { return parser_.has_event() || pending_error_ || ended_; }
  [[nodiscard]] boost::asio::awaitable<void> wait() { return body_->wait_ready(); }

 private:
  std::unique_ptr<Body> body_;
  SseParser parser_;
  std::optional<SseError> pending_error_;
  bool ended_ = false;
};

}  // namespace morlith::upstream
