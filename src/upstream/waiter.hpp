// File: upstream/waiter.hpp (internal to the upstream module)
//
// Waiter: where a coroutine waits for news of a transfer. The engine wakes
// it either through the lane's queue (wake_later(), as a cancelled timer
// would) or, once libcurl has returned and the engine holds no state that
// the waiting coroutine could change, at once on the same thread
// (wake_now()): the coroutine then runs before the engine's handler
// returns, without another turn of the lane and another look at the
// sockets first.
//
// A parked coroutine is owned by its waiter, which lives on the
// coroutine's own frame; the lane's io_context holds every parked waiter
// in a service that destroys the parked coroutines when the io_context
// shuts down, as it does for a coroutine waiting on a timer.
//
// Example:
//   Waiter wake(engine.context);
//   t->waiter = &wake;
//   while (!t->head_done) co_await wake.wait(asio::use_awaitable);
//   ...                 // elsewhere, on the lane:
//   t->waiter->wake_now();
//
// Cancellation: the caller's cancellation wakes the coroutine through the
// lane's queue; the coroutine then looks at its cancellation state.
//
// Thread safety: a waiter is touched only on its lane's thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace morlith::upstream::curl {

class WaiterService;

class Waiter {
 public:
  explicit Waiter(boost::asio::io_context& lane);
  ~Waiter();

  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // wait()
  //
  // Completes (with no value) at the next wake_now(), wake_later() or
  // cancellation. One wait at a time.
  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) { park(Handler(std::move(handler))); },
        token);
  }

  // Whether a coroutine is parked here.
  [[nodiscard]] bool parked() const { return handler_.has_value(); }

  // wake_now()
  //
  // Resumes the parked coroutine on the calling thread, which must be the
  // lane's, outside any libcurl call; returns once it waits again or ends.
  // Nothing when none is parked.
  void wake_now();

  // wake_later()
  //
  // Queues the parked coroutine's resumption on the lane. Nothing when none
  // is parked.
  void wake_later();

 private:
  friend class WaiterService;
  using Handler = boost::asio::any_completion_handler<void()>;

  void park(Handler handler);
  // The parked coroutine, no longer parked here.
  Handler take();

  boost::asio::io_context& lane_;
  WaiterService& service_;
  std::optional<Handler> handler_;
};

}  // namespace morlith::upstream::curl
