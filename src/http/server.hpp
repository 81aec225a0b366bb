// File: http/server.hpp
//
// The HTTP/1.1 server: an accept loop on one listening socket and one
// coroutine per connection, serving the requests of a keep-alive connection
// one after another through a Router. Each connection runs wholly on one
// lane (runtime/lanes.hpp): a preferred lane (prefer_lanes()) serving at most
// one connection more than the least busy lanes, else one of the least busy
// lanes, in turn.
//
// Per request: read the header; screen it with the router's guards; find the
// route; only then read the body (a Content-Length beyond the limit is
// refused before any of it is read: with 413, or on a streamed route by
// the handler's first read failing as too large; a chunked body is cut off
// at the limit); run the handler; write the answer, or stream an event
// source chunk by chunk with keep-alive comments. A refusal or an answer
// that leaves the body unread closes the connection after the answer.
//
// Graceful stop: shutdown() stops accepting, closes idle keep-alive
// connections at once, lets every request in progress finish (its connection
// then closes: every answer whose head is written once shutdown() has
// returned says "Connection: close"), and after the drain time cancels
// whatever is left: an open event stream then sends its source's last chunk
// (EventSource::on_server_stop) and ends its body; what is still open a
// second later is closed.
//
// Example:
//   runtime::Lanes lanes(4);
//   auto router = std::make_shared<http::Router>(build_routes());
//   http::Server server(lanes.at(0), lanes.contexts(), router,
//                       {.body_limit = http::body_limit_bytes(100)});
//   auto port = server.listen("127.0.0.1", 4444);   // std::expected
//   lanes.start();
//   server.shutdown(std::chrono::seconds(30), [&] { ...wake the main thread... });
//
// Thread safety: listen() once before serving; shutdown() from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

namespace boost::asio {
class io_context;
}

namespace morlith::http {

class Router;

struct ServerOptions {
  std::uint64_t body_limit = std::uint64_t{100} * 1048576;  // bytes
  std::uint32_t header_limit = 64 * 1024;                   // bytes of the request header
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};  // waiting for a request header
  std::chrono::milliseconds io_timeout{std::chrono::seconds(300)};    // one body read or response write
  std::chrono::milliseconds keep_alive_interval{std::chrono::seconds(15)};  // event streams
};

// body_limit_bytes()
//
// `megabytes` × 1,048,576, or the largest 64-bit value when that overflows.
[[nodiscard]] constexpr std::uint64_t body_limit_bytes(std::uint64_t megabytes) noexcept {
  constexpr std::uint64_t kMiB = 1048576;
  return megabytes > UINT64_MAX / kMiB ? UINT64_MAX : megabytes * kMiB;
}

class Server {
 public:
  // Accepts on `io` and serves each connection on one of `lanes`, each of
  // which must be run by exactly one thread. The io_contexts must outlive
  // the server's connections. Throws std::invalid_argument when `lanes` is
  // empty.
  Server(boost::asio::io_context& io, std::span<boost::asio::io_context* const> lanes,
         std::shared_ptr<const Router> router, ServerOptions options);
  // Destroying the server does not stop connections in progress; call
  // shutdown() and wait for its callback first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // listen()
  //
  // Binds `address`:`port` (port 0 picks a free one) and starts accepting on
  // the io_context. Returns the bound port, or the operating system's error
  // (for example address in use); after a failure nothing is listening.
  [[nodiscard]] std::expected<std::uint16_t, std::error_code> listen(std::string_view address,
                                                                     std::uint16_t port);

  // shutdown()
  //
  // Starts the graceful stop described above. `on_stopped` runs once, on an
  // io_context thread, when the last connection has closed or when `drain`
  // and the second of grace after it have passed, whichever comes first.
  // Later calls do nothing.
  void shutdown(std::chrono::milliseconds drain, std::function<void()> on_stopped);

  // prefer_lanes()
  //
  // A new connection goes to a lane for which `preferred(lane)` (its place
  // in `lanes`) is true and which serves at most one connection more than
  // the least busy lanes, if any; the least busy such lane first.
  // The gateway prefers the lanes that hold an idle upstream connection, so
  // that a client's requests need not move to another lane for one. Call
  // before listen(); `preferred` runs on the accepting thread.
  void prefer_lanes(std::function<bool(std::size_t lane)> preferred);

  // connection_count()
  //
  // The number of open connections. Thread-safe.
  [[nodiscard]] std::size_t connection_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morlith::http
