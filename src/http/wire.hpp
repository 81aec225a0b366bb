// File: http/wire.hpp (internal to the http module)
//
// The socket of one connection and the time limit of its operations: a
// Watchdog closes the socket when an operation is still in progress at its
// deadline, and Armed holds it armed for the operations in its scope.
// Shared by the connection coroutine (connection.cpp) and the event-stream
// writer (event_stream_writer.cpp).
//
// Example:
//   Wire wire(std::move(socket));
//   {
//     Armed armed(wire.watchdog, options.io_timeout);
//     auto [ec, n] = co_await asio::async_write(wire.socket, buffers, kAwait);
//     if (ec && wire.watchdog.expired()) ...  // the deadline closed the socket
//   }
//
// Thread safety: everything here runs on the connection's executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace morlith::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// cancelled(): whether the current coroutine has been asked to stop.
[[nodiscard]] asio::awaitable<bool> cancelled();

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

  static void wait(const std::shared_ptr<State>& state);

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

}  // namespace morlith::http::detail
