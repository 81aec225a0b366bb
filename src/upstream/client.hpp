// File: upstream/client.hpp
//
// The interface of the one shared HTTP client that calls upstream services,
// and the values it passes: the request, the response head with a body that
// is pulled as a byte stream, and the typed error.
//
// The gateway's client is make_client() (upstream/plain_client.hpp): plain
// HTTP/1.1 for "http://" URLs, libcurl (upstream/curl_client.hpp) for the
// rest; tests script the far side with the fake upstream in tests/support.
//
// Example:
//   upstream::Request req{.method = "POST", .url = base + "chat/completions",
//                         .headers = {{"Content-Type", "application/json"}},
//                         .body = std::move(json)};
//   auto resp = co_await client.send(std::move(req));
//   if (!resp) log.warn("upstream failed: {}", resp.error().message);
//   else while (auto piece = co_await resp->body->read_some()) { ... }
//
// See upstream/sse.hpp for reading an event-stream body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morlith::upstream {

struct Header {
  std::string name;
  std::string value;
};

// [[nodiscard]] error of a call. `message` is the text that callers show
// (it reaches clients and logs); it never holds the user or password of a
// URL. `detail` says what went wrong underneath, for the log only.
struct [[nodiscard]] Error {
  enum class Kind {
    kInvalidUrl,  // the request could not be built (unusable URL)
    kConnect,     // name resolution, connection, proxy, or the peer broke off before the head
    kTls,         // handshake or certificate verification failed
    kTimeout,     // the total time-out ran out
    kCancelled,   // the awaiting coroutine was cancelled
    kBody,        // the body broke off after the head had arrived
  };
  Kind kind;
  std::string message;
  std::string detail;

  [[nodiscard]] bool is_timeout() const noexcept { return kind == Kind::kTimeout; }
  [[nodiscard]] bool is_cancelled() const noexcept { return kind == Kind::kCancelled; }
};

// send_error_message()
//
// "error sending request for url (<url>)" with the user, the password, the
// query and the fragment of `url` left out.
[[nodiscard]] std::string send_error_message(std::string_view url);

// body_error_message()
//
// "error reading a body from connection": the text of a body that broke off.
[[nodiscard]] std::string body_error_message();

// canonical_reason()
//
// The standard reason phrase of `status` ("Not Found" for 404), or "" for
// an unknown code.
[[nodiscard]] std::string_view canonical_reason(unsigned status) noexcept;

struct Request {
  std::string method = "GET";  // "GET", "POST", "DELETE", ...
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty (or when the method is POST)
  // The answer is an event stream that may stay open for minutes: its
  // transfer reads through a smaller buffer, as every open transfer holds
  // one and stream events are far smaller than a whole answer.
  bool streamed = false;
};

// Body: the body of a response, pulled piece by piece.
class Body {
 public:
  // Destroying a body that has not been read to its end removes the
  // transfer; its connection is not reused.
  virtual ~Body() = default;

  // read_some()
  //
  // The next piece of the body (never empty), or an empty optional at its
  // end. Fails with kBody when the connection broke off, kTimeout when the
  // request's total time-out ran out, kCancelled when the awaiting coroutine
  // was cancelled (the transfer is then removed). While nobody reads, the
  // transfer pauses once a small buffer is full (back-pressure). One call at
  // a time; safe from any strand.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<std::string>, Error>>
  read_some() = 0;

  // wait_ready()
  //
  // Returns once read_some() would not wait: a piece is in, or the body has
  // ended or failed; also at once when the awaiting coroutine is cancelled
  // (read_some() then reports it). A stream that stays open for minutes
  // waits here between pieces, so that the coroutine frames of the readers
  // above read_some() are not held meanwhile. The default returns at once.
  [[nodiscard]] virtual boost::asio::awaitable<void> wait_ready();

  // read_ready()
  //
  // What read_some() would give now, when it would not have to wait: the
  // next piece, the end (an empty piece) or the failure. Nothing when it
  // would wait, or when called from a thread other than the one the body
  // lives on. Lets a reader on that thread take a body that is already in
  // without a coroutine per piece. The default: nothing.
  [[nodiscard]] virtual std::optional<std::expected<std::optional<std::string>, Error>> read_ready();
};

struct Response {
  unsigned status = 0;
  std::string reason;           // as sent, or the canonical phrase when none was sent
  std::vector<Header> headers;  // in arrival order
  std::unique_ptr<Body> body;   // never null

  // The value of the first header named `name` (any case), or nothing.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const noexcept;
};

// read_all()
//
// Reads `body` to its end. Fails like Body::read_some(), and with kBody when
// the body grows beyond `limit` bytes.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, Error>> read_all(
    Body& body, std::size_t limit = std::size_t{64} << 20);

class Client {
 public:
  virtual ~Client() = default;

  // send()
  //
  // Completes once the status line and headers have arrived; pull the body
  // from `response.body`; the transfer pauses while the body is not being
  // read. Fails with kInvalidUrl, kConnect, kTls, kTimeout (the total
  // time-out, which runs until the body has been read) or kCancelled; never
  // throws. Cancelling the awaiting coroutine removes the transfer at once.
  // Safe to call from any strand, any number of calls at once.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Response, Error>> send(Request request) = 0;

  // holds_idle_connection()
  //
  // Whether lane `lane` (its place among the lanes the client runs on)
  // holds an idle connection that no request has claimed: a request sent
  // from that lane then stays on it. False by default, and for a client on
  // no lanes. Safe from any thread.
  [[nodiscard]] virtual bool holds_idle_connection(std::size_t lane) const;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace morlith::upstream
