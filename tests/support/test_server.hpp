// File: support/test_server.hpp
//
// Runs an http::Server over a given router on 127.0.0.1 with a free port,
// on two lanes of its own as the gateway does, while the object lives.
//
// Example:
//   http::Router r;
//   (void)r.add(http::Method::kGet, "/x", handler);
//   TestServer s(std::move(r));
//   auto resp = http_request(s.port(), "GET", "/x");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/router.hpp"
#include "http/server.hpp"

namespace boost::asio {
class io_context;
}

namespace morlith::testing {

class TestServer {
 public:
  explicit TestServer(http::Router router, http::ServerOptions options = {});
  ~TestServer();  // stops the server (drain 1 s) and joins the threads

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] http::Server& server() { return *server_; }
  [[nodiscard]] boost::asio::io_context& io();  // lane 0 (the accept loop)

  // shutdown()
  //
  // Starts the graceful stop with `drain`; wait_stopped() blocks until the
  // server reports that it has stopped (or 10 s pass; then it returns false).
  void shutdown(std::chrono::milliseconds drain);
  bool wait_stopped();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace morlith::testing
