#include "http/connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/ascii.hpp"
#include "common/exception_text.hpp"
#include "common/free_memory.hpp"
#include "http/event_stream_writer.hpp"
#include "http/framing.hpp"
#include "http/log.hpp"
#include "http/response_head.hpp"
#include "http/wire.hpp"

namespace morlith::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

constexpr std::size_t kBodyPiece = 64 * 1024;
constexpr std::size_t kReadPiece = 16 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::size_t kLingerPiece = 4096;
// After a request body this large the allocator's free pages go back to
// the system: the copies such a request makes while it is served would
// otherwise stay in the process's resident set.
constexpr std::size_t kReleaseAfterBody = 8 * 1048576;

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

bool is_normal_close(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == bhttp::error::partial_message;
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The answer to a request the parser rejected: 431 when its header (with
// any trailer) is too large, else 400.
unsigned parse_error_status(const error_code& ec) { return ec == bhttp::error::header_limit ? 431 : 400; }

Response plain(unsigned status, std::string_view body) {
  Response r;
  r.status = status;
  if (!body.empty()) r = text(status, std::string(body));
  return r;
}

asio::awaitable<Response> run_handler(const Handler& handler, Request& request) {
  try {
    co_return co_await handler(request);
  } catch (...) {
    log().error("handler for {} {} failed: {}", request.method_text, request.path,
                exception_text(std::current_exception()));
  }
  co_return text(500, "internal server error");
}

template <class Message>
void apply_fields(Message& m, const Response& res) {
  if (!res.content_type.empty()) m.set(bhttp::field::content_type, res.content_type);
  for (const Header& h : res.headers) m.insert(h.name, h.value);
}

// Feeds the bytes waiting in `buffer` to `parser`, consuming what it takes.
// An exception of the parser (a field too large for its message) becomes a
// parse error, so that it ends this request and never the process.
template <class Parser>
error_code feed(Parser& parser, beast::flat_buffer& buffer) {
  error_code ec;
  try {
    buffer.consume(parser.put(buffer.data(), ec));
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
  return ec;
}

// Reads from the socket into `buffer` and parses with `parser` until
// `enough(parser)` holds, the parser's body buffer is full (need_buffer),
// or an error occurs. `pending_limit` bounds the bytes that may wait
// unparsed in `buffer` for the rest of a line or section (header, chunk
// line, trailer); beyond it the read fails with header_limit. The caller
// arms the watchdog around the call. Never throws for anything the client
// sends.
// `consumed`, when given, grows by the bytes the parser took.
template <class Parser, class Enough>
asio::awaitable<error_code> read_parse(Wire& wire, beast::flat_buffer& buffer, Parser& parser,
                                       std::size_t pending_limit, Enough enough,
                                       std::size_t* consumed = nullptr) {
  for (;;) {
    if (enough(parser)) co_return error_code{};
    if (buffer.size() > 0) {
      const std::size_t before = buffer.size();
      const error_code ec = feed(parser, buffer);
      if (consumed) *consumed += before - buffer.size();
      if (ec == bhttp::error::need_buffer) co_return ec;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (enough(parser)) co_return error_code{};
      if (!ec && buffer.size() < before && buffer.size() > 0) continue;
    }
    if (buffer.size() >= pending_limit) co_return bhttp::error::header_limit;
    auto [ec, n] = co_await wire.socket.async_read_some(buffer.prepare(kReadPiece), kAwait);
    if (ec && wire.watchdog.expired()) co_return beast::error::timeout;
    if (ec == asio::error::eof) {
      co_return parser.got_some() || buffer.size() > 0 ? error_code(bhttp::error::partial_message)
                                                       : error_code(bhttp::error::end_of_stream);
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

asio::awaitable<bool> send_continue(Wire& wire, std::chrono::milliseconds io_timeout) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  Armed armed(wire.watchdog, io_timeout);
  auto [ec, n] = co_await asio::async_write(wire.socket, asio::buffer(kContinue), kAwait);
  co_return !ec;
}

// The body of a request on a streamed route, read on demand.
class StreamedBody final : public BodyReader {
 public:
  StreamedBody(Wire& wire, beast::flat_buffer& buffer, HeaderParser&& header, const ServerOptions& options,
               std::size_t pending_limit)
      : wire_(wire),
        buffer_(buffer),
        parser_(std::move(header)),
        io_timeout_(options.io_timeout),
        pending_limit_(pending_limit) {
    parser_.body_limit(options.body_limit);
    parser_.eager(true);
  }

  // Refuses the body before any of it is read (its announced length is
  // beyond the limit).
  void refuse_as_too_large() {
    failure_ = BodyError{BodyError::Kind::kTooLarge, "request body exceeds the limit"};
  }

  // Sends "100 Continue" before the first read, so that a handler that
  // refuses the request without reading its body never asks the client for
  // it.
  void continue_on_first_read() { continue_pending_ = true; }

  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_some() override {
    for (;;) {
      if (failure_) co_return std::unexpected(*failure_);
      if (parser_.is_done()) co_return std::nullopt;
      if (continue_pending_) {
        continue_pending_ = false;
        if (!co_await send_continue(wire_, io_timeout_)) {
          failure_ = BodyError{BodyError::Kind::kIo, "request body could not be read: the client went away"};
          co_return std::unexpected(*failure_);
        }
      }
      std::string piece(kBodyPiece, '\0');
      parser_.get().body().data = piece.data();
      parser_.get().body().size = piece.size();
      Armed armed(wire_.watchdog, io_timeout_);
      auto ec = co_await read_parse(wire_, buffer_, parser_, pending_limit_, [&](const auto& p) {
        return p.is_done() || p.get().body().size < piece.size();
      });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (is_parse_error(ec) && ec != bhttp::error::body_limit) framing_error_ = ec;
        failure_ = ec == bhttp::error::body_limit
                       ? BodyError{BodyError::Kind::kTooLarge, "request body exceeds the limit"}
                       : BodyError{BodyError::Kind::kIo, "request body could not be read: " + ec.message()};
        co_return std::unexpected(*failure_);
      }
      piece.resize(piece.size() - parser_.get().body().size);
      if (!piece.empty()) co_return piece;
    }
  }

  [[nodiscard]] bool finished() const { return !failure_ && parser_.is_done(); }
  // The parse error that broke the body's framing, if any.
  [[nodiscard]] const error_code& framing_error() const { return framing_error_; }

 private:
  Wire& wire_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  std::chrono::milliseconds io_timeout_;
  std::size_t pending_limit_;
  error_code framing_error_;
  std::optional<BodyError> failure_;
  bool continue_pending_ = false;
};

// The status line and header fields of an event stream; whether they were
// sent. A coroutine of its own, so that the message and its serializer
// are gone before the stream starts (a frame keeps every local of the
// coroutine for its whole life, and a stream may stay open for minutes).
asio::awaitable<bool> write_stream_head(Wire& wire, const Response& res, const Request& req, bool keep_alive,
                                        const ServerOptions& options) {
  bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), req.version};
  apply_fields(m, res);
  m.keep_alive(keep_alive);
  m.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{m};
  Armed armed(wire.watchdog, options.io_timeout);
  auto [ec, n] = co_await bhttp::async_write_header(wire.socket, sr, kAwait);
  co_return !ec;
}

// Writes a whole answer (only its head for HEAD); whether it was sent.
asio::awaitable<bool> write_whole(Wire& wire, Response& res, const Request& req, bool keep_alive, bool head,
                                  const ServerOptions& options) {
  if (!head && !res.events) {
    if (auto fast = whole_response_head(res, req.version, keep_alive)) {
      // The usual answer: its head written straight, head and body in one
      // gather write.
      const std::array<asio::const_buffer, 2> out{asio::buffer(*fast), asio::buffer(res.body)};
      Armed armed(wire.watchdog, options.io_timeout);
      auto [ec, n] = co_await asio::async_write(wire.socket, out, kAwait);
      co_return !ec;
    }
  }
  bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status), req.version};
  apply_fields(m, res);
  m.keep_alive(keep_alive);
  if (!res.events) m.body() = std::move(res.body);
  m.prepare_payload();
  Armed armed(wire.watchdog, options.io_timeout);
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr{m};
    auto [ec, n] = co_await bhttp::async_write_header(wire.socket, sr, kAwait);
    co_return !ec;
  }
  auto [ec, n] = co_await bhttp::async_write(wire.socket, m, kAwait);
  co_return !ec;
}

// Writes `res`; returns whether the connection may serve another request.
// The answer keeps the connection open when `keep_alive` asks for it and,
// given a `control`, the server's stop has not begun as its head is
// written. `control` is told while an event stream is written whose source
// ends at the server's stop; such a stream ends at once when the stop has
// begun already.
asio::awaitable<bool> write_response(Wire& wire, beast::flat_buffer& buffer,
                                     Response& res, const Request& req, bool keep_alive,
                                     const ServerOptions& options, ConnectionControl* control = nullptr) {
  const bool head = req.method == Method::kHead;
  if (control && control->stopping()) keep_alive = false;
  if (res.events && !head) {
    if (!co_await write_stream_head(wire, res, req, keep_alive, options)) co_return false;
    // The read buffer keeps its capacity (a whole read piece) between
    // requests; an event stream may stay open for minutes and needs little
    // of it, so it gives the memory back when it holds nothing.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    const bool ends_at_stop = control && res.events->ends_at_server_stop();
    // Begun once the stop has begun, such a stream ends at once; begun
    // before, it ends when the stop reaches the connection.
    const bool stopped = ends_at_stop && control->stopping();
    if (ends_at_stop && !stopped) control->stream_ends_at_stop = true;
    const bool ok = co_await write_event_stream(wire, buffer, std::move(res.events), options, stopped);
    if (ends_at_stop) control->stream_ends_at_stop = false;
    co_return ok && keep_alive;
  }
  const bool sent = co_await write_whole(wire, res, req, keep_alive, head, options);
  co_return sent && keep_alive;
}

bool wants_continue(const Request& req) {
  const auto expect = req.header("expect");
  return req.version >= 11 && expect && iequals(*expect, "100-continue");
}

// The request of `msg`, without its body.
Request request_from_header(const bhttp::request<bhttp::empty_body>& msg) {
  Request req;
  req.method_text = std::string(msg.method_string());
  req.method = parse_method(req.method_text);
  req.target = std::string(msg.target());
  split_target(req.target, req.path, req.query);
  req.version = msg.version();
  req.headers.reserve(8);
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

// Decodes the route's path parameters into `req.params`; false when one is
// not valid UTF-8 once decoded.
bool decode_params(RouteMatch& m, Request& req) {
  for (auto& [name, raw] : m.params) {
    auto decoded = percent_decode(raw, false);
    if (!decoded) return false;
    req.params.emplace_back(std::move(name), std::move(*decoded));
  }
  return true;
}

// What serving one request came to: the answer, and whether the request's
// body was read to its end (the connection may serve another request only
// then). Built in a local before each co_return: g++ 12 mishandles
// temporaries in a co_return expression.
struct Served {
  Response res;
  bool body_read = false;
  std::size_t body_bytes = 0;  // of a body read whole before the handler
};

Served served_as(Response res, bool body_read) {
  Served s;
  s.res = std::move(res);
  s.body_read = body_read;
  return s;
}

// The body of a request on a streamed route: the handler reads it through
// a StreamedBody while it runs.
asio::awaitable<Served> serve_streamed(Wire& wire, beast::flat_buffer& buffer, HeaderParser& header,
                                       const Handler& handler, Request& req, const ServerOptions& options,
                                       std::size_t trailer_limit, bool announced_too_large) {
  StreamedBody reader(wire, buffer, std::move(header), options, trailer_limit);
  // A body announced beyond the limit fails at the handler's first read,
  // before any of it is read: the answer need not wait for a body that
  // may be huge or never come, and a client that waits for "100 Continue"
  // is never asked for it.
  if (announced_too_large) reader.refuse_as_too_large();
  else if (wants_continue(req)) reader.continue_on_first_read();
  req.body_reader = &reader;
  Served served;
  served.res = co_await run_handler(handler, req);
  req.body_reader = nullptr;
  served.body_read = reader.finished();
  if (const auto& ec = reader.framing_error()) served.res = plain(parse_error_status(ec), "");
  co_return served;
}

// The body of a request on an ordinary route: read whole (under the body
// limit) before the handler runs. Nothing when the client went away.
asio::awaitable<std::optional<Served>> serve_buffered(Wire& wire, beast::flat_buffer& buffer,
                                                      HeaderParser& header, const Handler& handler, Request& req,
                                                      const ServerOptions& options, std::size_t trailer_limit,
                                                      bool announced_too_large) {
  std::optional<Served> served;
  if (announced_too_large) {
    served = served_as(text(413, "length limit exceeded"), false);
    co_return served;
  }
  if (wants_continue(req) && !co_await send_continue(wire, options.io_timeout)) co_return served;
  bhttp::request_parser<bhttp::string_body> body_parser(std::move(header));
  body_parser.body_limit(options.body_limit);
  body_parser.eager(true);
  error_code ec;
  {
    Armed armed(wire.watchdog, options.io_timeout);
    ec = co_await read_parse(wire, buffer, body_parser, trailer_limit, [](const auto& p) { return p.is_done(); });
  }
  if (ec == bhttp::error::body_limit) {
    served = served_as(text(413, "length limit exceeded"), false);
  } else if (is_parse_error(ec)) {
    served = served_as(plain(parse_error_status(ec), ""), false);
  } else if (!ec) {
    req.body = std::move(body_parser.get().body());
    const std::size_t body_bytes = req.body.size();
    Response res = co_await run_handler(handler, req);
    served = served_as(std::move(res), true);
    served->body_bytes = body_bytes;
  }
  co_return served;  // nothing on any other error: the client went away
}

// Routes the request and runs its handler, reading its body as the route
// asks. Nothing when the client went away.
asio::awaitable<std::optional<Served>> route_request(Wire& wire, beast::flat_buffer& buffer, HeaderParser& header,
                                                     std::size_t trailer_limit, Request& req, const Router& router,
                                                     const ServerOptions& options) {
  const bool no_body = header.is_done();
  std::optional<Served> served;
  if (const auto status = framing_refusal(req.headers)) {
    served = served_as(plain(*status, ""), false);
    co_return served;
  }
  if (auto refusal = router.screen(req)) {
    served = served_as(std::move(*refusal), no_body);
    co_return served;
  }
  RouteMatch m = router.match(req.method, req.path);
  if (m.kind == RouteMatch::Kind::kMethodNotAllowed) {
    served = served_as(plain(405, ""), no_body);
    served->res.headers.push_back({"allow", std::move(m.allow)});
    co_return served;
  }
  if (m.kind == RouteMatch::Kind::kNotFound) {
    Response res = plain(404, "");
    if (m.handler) res = co_await run_handler(*m.handler, req);
    served = served_as(std::move(res), no_body);
    co_return served;
  }
  if (!decode_params(m, req)) {
    served = served_as(text(400, "Invalid URL: path parameter is not valid UTF-8"), no_body);
    co_return served;
  }
  if (no_body) {
    Response res = co_await run_handler(*m.handler, req);
    served = served_as(std::move(res), true);
    co_return served;
  }
  const auto length = header.content_length();
  const bool announced_too_large = length && *length > options.body_limit;
  if (m.body_mode == BodyMode::kStreamed) {
    Served streamed = co_await serve_streamed(wire, buffer, header, *m.handler, req, options, trailer_limit,
                                              announced_too_large);
    served = std::move(streamed);
    co_return served;
  }
  served = co_await serve_buffered(wire, buffer, header, *m.handler, req, options, trailer_limit,
                                   announced_too_large);
  co_return served;
}

// Serves one request whose header is in `header`. Returns whether the
// connection may serve another request.
// `header_bytes` is the size of that header: trailer fields may take only
// what it left of the header limit.
asio::awaitable<bool> serve_request(Wire& wire, beast::flat_buffer& buffer,
                                    HeaderParser& header, std::size_t header_bytes, const Router& router,
                                    const ServerOptions& options, ConnectionControl& control) {
  Request req = request_from_header(header.get());
  const std::size_t trailer_limit = options.header_limit > header_bytes ? options.header_limit - header_bytes : 0;
  bool keep_alive = header.get().keep_alive();
  std::optional<Served> served;
  served = co_await route_request(wire, buffer, header, trailer_limit, req, router, options);
  if (!served) co_return false;  // the client went away
  if (!served->body_read) keep_alive = false;
  if (served->res.events) {
    // An event stream may stay open for minutes and needs only the
    // request's method and version: its header fields and target go now.
    Request line;
    line.method = req.method;
    line.version = req.version;
    req = std::move(line);
  }
  const bool again = co_await write_response(wire, buffer, served->res, req, keep_alive, options, &control);
  if (served->body_bytes >= kReleaseAfterBody) {
    served.reset();
    req = Request();
    release_free_memory();
  }
  co_return again;
}

// Answers a request header that could not be parsed. Apart from the
// connection's loop, whose frame lives as long as the connection.
asio::awaitable<void> answer_parse_error(Wire& wire, beast::flat_buffer& buffer, const error_code& ec,
                                         const ServerOptions& options) {
  Request req;
  req.version = 11;
  Response res = plain(parse_error_status(ec), "");
  co_await write_response(wire, buffer, res, req, false, options);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ServerOptions options, std::shared_ptr<ConnectionControl> control) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Wire wire(std::move(socket));
  control->socket = &wire.socket;
  beast::flat_buffer buffer;
  for (;;) {
    if (control->stopping() || co_await cancelled()) break;
    HeaderParser header;
    header.header_limit(options.header_limit);
    header.body_limit(boost::none);  // checked once the request is admitted
    control->idle = buffer.size() == 0;
    std::size_t header_bytes = 0;
    error_code ec;
    {
      Armed armed(wire.watchdog, options.idle_timeout);
      ec = co_await read_parse(
          wire, buffer, header, options.header_limit, [](const HeaderParser& p) { return p.is_header_done(); },
          &header_bytes);
    }
    control->idle = false;
    if (ec) {
      if (is_parse_error(ec) && !control->stopping()) {
        co_await answer_parse_error(wire, buffer, ec, options);
      } else if (!is_normal_close(ec)) {
        log().debug("read request header: {}", ec.message());
      }
      break;
    }
    if (!co_await serve_request(wire, buffer, header, header_bytes, *router, options, *control)) break;
  }
  // Lingering close: end our side, then read and discard what the client
  // still sends for a moment, so that closing with unread request bytes does
  // not reset the connection before the client has read our last answer.
  error_code ignored;
  wire.socket.shutdown(tcp::socket::shutdown_send, ignored);
  {
    Armed armed(wire.watchdog, kLingerTime);
    std::size_t drained = 0;
    // The read buffer serves as the sink (a sink array here would sit in
    // this coroutine's frame for the whole life of the connection).
    buffer.clear();
    while (drained < kLingerBytes && wire.socket.is_open()) {
      auto [ec, n] = co_await wire.socket.async_read_some(buffer.prepare(kLingerPiece), kAwait);
      if (ec) break;
      drained += n;
    }
  }
  control->socket = nullptr;
  wire.socket.close(ignored);
}

}  // namespace morlith::http::detail
