// File: http/connection.hpp (internal to the http module)
//
// The coroutine that serves one accepted connection, and the control block
// through which the server asks it to stop. Only server.cpp includes this.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>

#include "http/router.hpp"
#include "http/server.hpp"

namespace morlith::http::detail {

// Shared by the server's registry and the connection coroutine. Every member
// but the server's stop flag is touched only on the connection's executor.
struct ConnectionControl {
  ConnectionControl(boost::asio::any_io_executor ex, std::shared_ptr<const std::atomic<bool>> server_stopping)
      : executor(std::move(ex)), server_stopping_(std::move(server_stopping)) {}

  // stopping()
  //
  // Whether the server's stop has begun: set by Server::shutdown() itself,
  // before it tells any connection, so it holds from the moment shutdown()
  // returns. From then on every answer says that the connection closes, and
  // no further request is read. Thread-safe.
  [[nodiscard]] bool stopping() const { return server_stopping_->load(); }

  boost::asio::any_io_executor executor;           // the connection's lane
  boost::asio::ip::tcp::socket* socket = nullptr;  // set while the coroutine runs
  boost::asio::cancellation_signal cancel;         // terminal cancellation at the drain deadline
  bool idle = false;       // waiting for the first bytes of a request
  // An event stream is being written whose source ends at the server's
  // stop (EventSource::ends_at_server_stop()) and which began before the
  // stop: the stop cancels it at once.
  bool stream_ends_at_stop = false;

 private:
  std::shared_ptr<const std::atomic<bool>> server_stopping_;  // one for the server and all its connections
};

// serve_connection()
//
// Serves requests on `socket` until the client closes, an error occurs, a
// response ends keep-alive, or the server's stop has begun
// (`control->stopping()`). Never throws out of the coroutine for I/O
// errors; handler exceptions become 500 answers.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              ServerOptions options,
                                              std::shared_ptr<ConnectionControl> control);

}  // namespace morlith::http::detail
