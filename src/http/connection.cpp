#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include "common/ascii.hpp"
#include "common/exception_text.hpp"
#include "http/framing.hpp"
#include "http/log.hpp"

#include <exception>
#include <optional>
#include <tuple>
#include <string>
#include <utility>

namespace morlith::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Bytes a client may send ahead (pipelining) while an event stream runs;
// beyond this the server stops watching the socket until the stream ends.
constexpr std::size_t kMaxReadAhead = 64 * 1024;
constexpr std::size_t kBodyPiece = 64 * 1024;
constexpr std::size_t kReadPiece = 16 * 1024;
constexpr std::string_view kKeepAliveComment = ":\n\n";
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;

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

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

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

using Clock = std::chrono::steady_clock;

// The time limit of the connection's socket operations: the socket is
// closed when an operation is still in progress at its deadline. arm()
// before an operation and disarm() after it (see Armed below) are plain
// stores; the one timer
// behind them is re-armed only when it fires before the current deadline or
// when a deadline comes earlier than its wait, so a request costs no timer
// operation of its own.
class Watchdog {
 public:
  explicit Watchdog(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~Watchdog() = default;  // the timer's wait ends with it
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::chrono::milliseconds limit) {
    State& s = *state_;
    s.deadline = Clock::now() + limit;
    s.armed = true;
    if (!s.waiting || s.deadline < s.timer.expiry()) wait(state_);
  }
  void disarm() { state_->armed = false; }
  // True once the socket was closed for a missed deadline.
  [[nodiscard]] bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    Clock::time_point deadline;
    std::uint64_t generation = 0;
    bool armed = false;
    bool waiting = false;
    bool expired = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->deadline);  // a wait in flight ends as superseded
    state->waiting = true;
    state->timer.async_wait([weak = std::weak_ptr<State>(state), generation = ++state->generation](error_code) {
      const auto s = weak.lock();
      if (!s || generation != s->generation) return;
      s->waiting = false;
      if (!s->armed) return;
      if (Clock::now() < s->deadline) {
        wait(s);
        return;
      }
      s->expired = true;
      error_code ignored;
      s->socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// Holds the watchdog armed for one socket operation while in scope.
class Armed {
 public:
  Armed(Watchdog& watchdog, std::chrono::milliseconds limit) : watchdog_(watchdog) { watchdog_.arm(limit); }
  ~Armed() { watchdog_.disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  Watchdog& watchdog_;
};

// The connection's socket and the time limit of its operations.
struct Wire {
  explicit Wire(tcp::socket s) : socket(std::move(s)), watchdog(socket) {}
  tcp::socket socket;
  Watchdog watchdog;
};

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

// Writes an event stream: pulls the source one chunk at a time, sends a
// keep-alive comment after each quiet interval, watches the socket so that a
// client that goes away cancels the pending pull. Everything here runs on the
// connection's strand; the completion handlers below only set flags and wake
// the writer through `wake`.
class EventStreamWriter {
 public:
  EventStreamWriter(Wire& wire, beast::flat_buffer& buffer, EventSourcePtr source, const ServerOptions& options)
      : wire_(wire),
        buffer_(buffer),
        source_(std::move(source)),
        options_(options),
        wake_(wire.socket.get_executor()) {}

  // Returns whether the connection is still usable afterwards.
  asio::awaitable<bool> run() {
    start_watch();
    bool ok = true;
    for (;;) {
      start_pull();
      while (!pull_done_) {
        if ((client_gone_ || server_stopping_) && !pull_cancelled_) {
          pull_cancelled_ = true;
          pull_cancel_.emit(asio::cancellation_type::terminal);
        }
        wake_.expires_after(options_.keep_alive_interval);
        auto [ec] = co_await wake_.async_wait(kAwait);
        if (co_await cancelled()) server_stopping_ = true;
        if (!ec && !pull_done_ && !client_gone_ && !server_stopping_) {
          if (!co_await write_chunk(kKeepAliveComment)) client_gone_ = true;
        }
      }
      if (pull_error_) {
        // A pull that we cancelled may end in the cancellation's exception:
        // that is the stream's quiet end, not a failure.
        if (!(pull_cancelled_ && is_cancellation(pull_error_))) log_source_failure();
        break;
      }
      if (client_gone_ || !pull_value_) break;
      if (!co_await write_chunk(*pull_value_)) {
        client_gone_ = true;
        break;
      }
      if (server_stopping_ || co_await cancelled()) {
        server_stopping_ = true;
        break;
      }
    }
    if (server_stopping_ && !client_gone_) {
      // The server stops with the stream still open: tell the client why it
      // ends, then end the body properly.
      if (auto last = source_->on_server_stop()) {
        if (!co_await write_chunk(*last)) client_gone_ = true;
      }
    }
    if (!client_gone_) {
      Armed armed(wire_.watchdog, options_.io_timeout);
      auto [ec, n] = co_await asio::async_write(wire_.socket, bhttp::make_chunk_last(), kAwait);
      if (ec) client_gone_ = true;
    }
    ok = !client_gone_;
    co_await stop_watch();
    source_.reset();
    co_return ok && !client_gone_;
  }

 private:
  void start_pull() {
    pull_done_ = false;
    pull_value_.reset();
    pull_error_ = nullptr;
    auto ex = wire_.socket.get_executor();
    asio::co_spawn(ex, source_->next(),
                   asio::bind_cancellation_slot(
                       pull_cancel_.slot(),
                       asio::bind_executor(ex, [this](std::exception_ptr e, std::optional<std::string> v) {
                         pull_done_ = true;
                         pull_error_ = e;
                         pull_value_ = std::move(v);
                         wake_.cancel();
                       })));
  }

  void start_watch() {
    if (buffer_.size() >= kMaxReadAhead) return;
    watching_ = true;
    wire_.socket.async_read_some(
        buffer_.prepare(4096),
        asio::bind_cancellation_slot(watch_cancel_.slot(), [this](error_code ec, std::size_t n) {
          watching_ = false;
          if (!ec) {
            buffer_.commit(n);
            if (!watch_stopping_) start_watch();
          } else if (!watch_stopping_) {
            client_gone_ = true;
          }
          wake_.cancel();
        }));
  }

  asio::awaitable<void> stop_watch() {
    watch_stopping_ = true;
    if (watching_) watch_cancel_.emit(asio::cancellation_type::terminal);
    while (watching_) {
      wake_.expires_after(std::chrono::seconds(1));
      co_await wake_.async_wait(kAwait);
    }
  }

  asio::awaitable<bool> write_chunk(std::string_view data) {
    Armed armed(wire_.watchdog, options_.io_timeout);
    auto [ec, n] = co_await asio::async_write(wire_.socket, bhttp::make_chunk(asio::buffer(data)), kAwait);
    co_return !ec;
  }

  static bool is_cancellation(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
      return error.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  void log_source_failure() { log().error("event stream failed: {}", exception_text(pull_error_)); }

  Wire& wire_;
  beast::flat_buffer& buffer_;
  EventSourcePtr source_;
  const ServerOptions& options_;
  asio::steady_timer wake_;
  asio::cancellation_signal pull_cancel_;
  asio::cancellation_signal watch_cancel_;
  bool pull_done_ = false;
  bool pull_cancelled_ = false;
  std::optional<std::string> pull_value_;
  std::exception_ptr pull_error_;
  bool watching_ = false;
  bool watch_stopping_ = false;
  bool client_gone_ = false;
  bool server_stopping_ = false;  // the drain time ran out
};

// Writes `res`; returns whether the connection may serve another request.
asio::awaitable<bool> write_response(Wire& wire, beast::flat_buffer& buffer,
                                     Response& res, const Request& req, bool keep_alive,
                                     const ServerOptions& options) {
  const bool head = req.method == Method::kHead;
  if (res.events && !head) {
    bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), req.version};
    apply_fields(m, res);
    m.keep_alive(keep_alive);
    m.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{m};
    {
      Armed armed(wire.watchdog, options.io_timeout);
      auto [ec, n] = co_await bhttp::async_write_header(wire.socket, sr, kAwait);
      if (ec) co_return false;
    }
    EventStreamWriter writer(wire, buffer, std::move(res.events), options);
    const bool ok = co_await writer.run();
    co_return ok && keep_alive;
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
    co_return !ec && keep_alive;
  }
  auto [ec, n] = co_await bhttp::async_write(wire.socket, m, kAwait);
  co_return !ec && keep_alive;
}

bool wants_continue(const Request& req) {
  const auto expect = req.header("expect");
  return req.version >= 11 && expect && iequals(*expect, "100-continue");
}

// Serves one request whose header is in `header`. Returns whether the
// connection may serve another request.
// `header_bytes` is the size of that header: trailer fields may take only
// what it left of the header limit.
asio::awaitable<bool> serve_request(Wire& wire, beast::flat_buffer& buffer,
                                    HeaderParser& header, std::size_t header_bytes, const Router& router,
                                    const ServerOptions& options, const ConnectionControl& control) {
  auto& msg = header.get();
  Request req;
  req.method_text = std::string(msg.method_string());
  req.method = parse_method(req.method_text);
  req.target = std::string(msg.target());
  split_target(req.target, req.path, req.query);
  req.version = msg.version();
  req.headers.reserve(8);
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});

  bool keep_alive = msg.keep_alive();
  bool body_read = header.is_done();  // no body at all
  const std::size_t trailer_limit = options.header_limit > header_bytes ? options.header_limit - header_bytes : 0;
  Response res;

  if (const auto status = framing_refusal(req.headers)) {
    res = plain(*status, "");
    body_read = false;
  } else if (auto refusal = router.screen(req)) {
    res = std::move(*refusal);
  } else {
    RouteMatch m = router.match(req.method, req.path);
    switch (m.kind) {
      case RouteMatch::Kind::kMethodNotAllowed:
        res = plain(405, "");
        res.headers.push_back({"allow", std::move(m.allow)});
        break;
      case RouteMatch::Kind::kNotFound:
        if (m.handler) {
          res = co_await run_handler(*m.handler, req);
        } else {
          res = plain(404, "");
        }
        break;
      case RouteMatch::Kind::kFound: {
        bool params_ok = true;
        for (auto& [name, raw] : m.params) {
          auto decoded = percent_decode(raw, false);
          if (!decoded) {
            params_ok = false;
            break;
          }
          req.params.emplace_back(std::move(name), std::move(*decoded));
        }
        if (!params_ok) {
          res = text(400, "Invalid URL: path parameter is not valid UTF-8");
          break;
        }
        if (body_read) {
          res = co_await run_handler(*m.handler, req);
          break;
        }
        const auto length = header.content_length();
        const bool announced_too_large = length && *length > options.body_limit;
        if (m.body_mode == BodyMode::kStreamed) {
          StreamedBody reader(wire, buffer, std::move(header), options, trailer_limit);
          if (announced_too_large) reader.refuse_as_too_large();
          if (wants_continue(req)) reader.continue_on_first_read();
          req.body_reader = &reader;
          res = co_await run_handler(*m.handler, req);
          req.body_reader = nullptr;
          body_read = reader.finished();
          if (const auto& ec = reader.framing_error()) res = plain(parse_error_status(ec), "");
          break;
        }
        if (announced_too_large) {
          res = text(413, "length limit exceeded");
          break;
        }
        if (wants_continue(req) && !co_await send_continue(wire, options.io_timeout)) co_return false;
        bhttp::request_parser<bhttp::string_body> body_parser(std::move(header));
        body_parser.body_limit(options.body_limit);
        body_parser.eager(true);
        error_code ec;
        {
          Armed armed(wire.watchdog, options.io_timeout);
          ec = co_await read_parse(wire, buffer, body_parser, trailer_limit,
                                   [](const auto& p) { return p.is_done(); });
        }
        if (ec == bhttp::error::body_limit) {
          res = text(413, "length limit exceeded");
          break;
        }
        if (is_parse_error(ec)) {
          res = plain(parse_error_status(ec), "");
          break;
        }
        if (ec) co_return false;  // client gone
        body_read = true;
        req.body = std::move(body_parser.get().body());
        res = co_await run_handler(*m.handler, req);
        break;
      }
    }
  }
  if (!body_read || control.stopping) keep_alive = false;
  co_return co_await write_response(wire, buffer, res, req, keep_alive, options);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ServerOptions options, std::shared_ptr<ConnectionControl> control) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Wire wire(std::move(socket));
  control->socket = &wire.socket;
  beast::flat_buffer buffer;
  for (;;) {
    if (control->stopping || co_await cancelled()) break;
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
      if (is_parse_error(ec) && !control->stopping) {
        Request req;
        req.version = 11;
        Response res = plain(parse_error_status(ec), "");
        co_await write_response(wire, buffer, res, req, false, options);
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
    while (drained < kLingerBytes && wire.socket.is_open()) {
      char sink[4096];
      auto [ec, n] = co_await wire.socket.async_read_some(asio::buffer(sink), kAwait);
      if (ec) break;
      drained += n;
    }
  }
  control->socket = nullptr;
  wire.socket.close(ignored);
}

}  // namespace morlith::http::detail
