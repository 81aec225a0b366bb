// File: http/connection.hpp (internal to the http module)
//
// The coroutine that serves one accepted connection, and the control block
// through which the server asks it to stop. Only server.cpp includes this.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/router.hpp"
#include "http/server.hpp"

namespace morlith::http::detail {

// Shared by the server's registry and the connection coroutine. Every member
// is touched only on the connection's executor.
struct ConnectionControl {
  explicit ConnectionControl(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  boost::asio::any_io_executor executor;           // the connection's lane
  boost::asio::ip::tcp::socket* socket = nullptr;  // set while the coroutine runs
  boost::asio::cancellation_signal cancel;         // terminal cancellation at the drain deadline
  bool idle = false;       // waiting for the first bytes of a request
  bool stopping = false;   // finish the current request, then close
  // An event stream is being written whose source ends at the server's
  // stop (EventSource::ends_at_server_stop()): the stop cancels it at once.
  bool stream_ends_at_stop = false;
};

// serve_connection()
//
// Serves requests on `socket` until the client closes, an error occurs, a
// response ends keep-alive, or `control->stopping` is set. Never throws out
// of the coroutine for I/O errors; handler exceptions become 500 answers.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              ServerOptions options,
                                              std::shared_ptr<ConnectionControl> control);

}  // namespace morlith::http::detail
