/*
 * Runs a scripted HTTP/1.1 server on a loopback port, with its own thread running an io_context,
 * for tests that need an upstream. Each accepted connection is served by a coroutine that reads
 * requests with Beast, records each one, and answers it from the handler if set, else the next
 * queued reply, else the fallback 500. A FakeReply can wait on a gate, delay its head, skip the
 * head and reset or hang, stream its body in delayed pieces, plainly or chunked, end with a reset
 * or a hang, and close an idle connection. The test thread and the server thread share the
 * replies, records and counters under one mutex; a condition variable lets tests wait for requests
 * or closed connections.
 */
#include "support/fake_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/ascii.hpp"

namespace morlith::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Errors come back as the first element of a tuple instead of being thrown, so each await checks
// its own error code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Used only when the reply gives no reason phrase; any status not listed gets "Status".
std::string reason_for(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Lowercase hex with no leading zeros, for chunk sizes; the do-while makes 0 give "0", and 26
// gives "1a".
std::string hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n);
  return out;
}

}  // namespace

// One piece with no delay and no chunking, so serve() adds a Content-Length equal to the body
// size.
FakeReply FakeReply::json(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = {{std::chrono::milliseconds(0), std::move(body)}};
  r.chunked = false;
  return r;
}

// Each string becomes one SSE frame sent as its own piece; done adds the [DONE] frame at the end.
FakeReply FakeReply::sse(const std::vector<std::string>& data, bool done) {
  FakeReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  for (const auto& d : data) r.body.push_back({std::chrono::milliseconds(0), "data: " + d + "\n\n"});
  if (done) r.body.push_back({std::chrono::milliseconds(0), "data: [DONE]\n\n"});
  return r;
}

// Sends nothing, holding the connection open until the client closes it.
FakeReply FakeReply::hang() {
  FakeReply r;
  r.send_head = false;
  r.end = End::kHang;
  return r;
}

// Header names match case-insensitively and the first match wins; an absent header gives nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeUpstream::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // mu guards queue, fallback, handler, recorded, accepted and closed; cv is notified whenever
  // recorded or closed grows.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<FakeReply> queue;
  FakeReply fallback = [] {
    FakeReply r;
    r.status = 500;
    r.chunked = false;
    r.body = {{std::chrono::milliseconds(0), "no scripted reply"}};
    return r;
  }();
  std::function<FakeReply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;
  std::size_t accepted = 0;
  std::size_t closed = 0;

  // The request is recorded before its reply is chosen, so a test waiting on requests sees it even
  // while the reply is gated or delayed. The handler runs with mu held, so it must not call
  // FakeUpstream methods that lock it. Queued replies are used once each in FIFO order; the
  // fallback is copied and reused.
  FakeReply next_reply(const RecordedRequest& req) {
    std::lock_guard lock(mu);
    recorded.push_back(req);
    cv.notify_all();
    if (handler) return handler(req);
    if (!queue.empty()) {
      FakeReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    return fallback;
  }

  void note_closed() {
    std::lock_guard lock(mu);
    ++closed;
    cv.notify_all();
  }

  // An accept error, as when the io_context stops, ends the loop. Each connection is served by its
  // own coroutine on the same io_context.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++accepted;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // A zero or negative delay returns at once, without a timer.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kAwait);
  }

  // Waits until `gate` opens, looking every few milliseconds.
  static asio::awaitable<void> pass(const FakeGate& gate) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!gate.is_open()) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(kAwait);
    }
  }

  // Linger on with a zero timeout makes close send a TCP reset instead of an orderly shutdown.
  static void reset(tcp::socket& s) {
    boost::system::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }

  // Waits until the client closes the connection (a hang from our side).
  asio::awaitable<void> hang(tcp::socket& s) {
    // Reads and discards until an error, which includes end of stream when the client closes.
    char sink[1024];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kAwait);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // The buffer lives across requests on a keep-alive connection, so bytes read beyond one
    // request stay for the next.
    boost::beast::flat_buffer buffer;
    asio::steady_timer idle_close(socket.get_executor());
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // No limit on the request body size.
      parser.body_limit(boost::none);
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kAwait);
      // A read has ended, by a request or an error, so an idle close armed after the previous
      // reply no longer applies.
      idle_close.cancel();
      if (ec) break;
      RecordedRequest req;
      const auto& msg = parser.get();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      const FakeReply reply = next_reply(req);

      if (reply.gate) co_await pass(*reply.gate);
      co_await pause(reply.head_delay);
      // Without a head, a reset closes the socket and counts it here; a hang waits for the client
      // and then leaves through the common close below.
      if (!reply.send_head) {
        if (reply.end == FakeReply::End::kReset) {
          reset(socket);
          note_closed();
          co_return;
        }
        co_await hang(socket);
        break;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        head += k + ": " + v + "\r\n";
        // A Content-Length given by the reply is kept and no second one is added.
        if (iequals(k, "content-length")) has_length = true;
      }
      if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!has_length) {
        // The length is the sum of the pieces: "ab" and "cde" give 5.
        std::size_t total = 0;
        for (const auto& p : reply.body) total += p.bytes.size();
        head += "Content-Length: " + std::to_string(total) + "\r\n";
      }
      head += "\r\n";
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), kAwait);
      if (wec) break;
      bool failed = false;
      for (const auto& piece : reply.body) {
        co_await pause(piece.delay);
        // Chunk framing is the size in hex, CRLF, the data, CRLF: "hello" becomes
        // "5\r\nhello\r\n".
        std::string out = reply.chunked ? hex(piece.bytes.size()) + "\r\n" + piece.bytes + "\r\n" : piece.bytes;
        if (reply.chunked && piece.bytes.empty()) continue;  // an empty chunk would end the body
        auto [pec, pn] = co_await asio::async_write(socket, asio::buffer(out), kAwait);
        if (pec) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      // A reset after the body cuts the connection before any final chunk, so a chunked body never
      // ends properly.
      if (reply.end == FakeReply::End::kReset) {
        reset(socket);
        note_closed();
        co_return;
      }
      // A hang also skips the final chunk and waits for the client to close.
      if (reply.end == FakeReply::End::kHang) {
        co_await hang(socket);
        break;
      }
      // The zero-length chunk ends a chunked body.
      if (reply.chunked) {
        static constexpr std::string_view kLast = "0\r\n\r\n";
        auto [lec, ln] = co_await asio::async_write(socket, asio::buffer(kLast), kAwait);
        if (lec) break;
      }
      // The timer shuts the socket down after the idle time, which makes the pending read of the
      // next request fail and ends the loop; a request arriving first cancels it.
      if (reply.close_idle_after.count() > 0) {
        // Ends the read of the next request, unless it comes first.
        idle_close.expires_after(reply.close_idle_after);
        idle_close.async_wait([&socket](boost::system::error_code wec) {
          boost::system::error_code ignored;
          if (!wec) socket.shutdown(tcp::socket::shutdown_both, ignored);
        });
      }
    }
    // Every path except a reset ends here, so each connection is counted closed once.
    boost::system::error_code ignored;
    socket.close(ignored);
    note_closed();
  }
};

// Port 0 lets the system pick a free port, which is then read back for url().
FakeUpstream::FakeUpstream() : impl_(std::make_shared<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread borrows Impl through a raw pointer; the destructor joins the thread before impl_ is
  // released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping the io_context abandons every connection coroutine; joining keeps Impl alive until the
// thread has left run().
FakeUpstream::~FakeUpstream() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeUpstream::port() const { return impl_->port; }

std::string FakeUpstream::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FakeUpstream::push(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void FakeUpstream::set_default(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void FakeUpstream::set_handler(std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Counts every request since construction, not only new ones; returns false if fewer than n arrive
// before the timeout.
bool FakeUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// Counts connections closed through note_closed(), in either direction; returns false on timeout.
bool FakeUpstream::wait_for_closed_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed >= n; });
}

// Counts accepted connections, including ones still open.
std::size_t FakeUpstream::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakeUpstream::closed_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

}  // namespace morlith::testing
