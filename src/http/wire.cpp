/*
 * Provides the coroutine cancellation check and the Watchdog's timer loop. Each wait() bumps the
 * generation, so a superseded wait's callback does nothing. A fired wait stops if the watchdog is
 * disarmed, waits again if arm() has moved the deadline later, and otherwise marks the watchdog
 * expired and closes the socket.
 */
#include "http/wire.hpp"

#include <boost/asio/this_coro.hpp>

namespace morlith::http::detail {

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

void Watchdog::wait(const std::shared_ptr<State>& state) {
  state->timer.expires_at(state->deadline);  // a wait in flight ends as superseded
  state->waiting = true;
  // The weak pointer lets State be freed while a wait is still pending.
  state->timer.async_wait([weak = std::weak_ptr<State>(state),
                           generation = ++state->generation](boost::system::error_code) {
    const auto s = weak.lock();
    if (!s || generation != s->generation) return;
    s->waiting = false;
    if (!s->armed) return;
    if (Clock::now() < s->deadline) {
      wait(s);
      return;
    }
    s->expired = true;
    boost::system::error_code ignored;
    s->socket->close(ignored);
  });
}

}  // namespace morlith::http::detail
