/*
 * Implements Backoff's doubling pause and the default steady-timer wait.
 */
#include "upstream/backoff.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morlith::upstream {

namespace asio = boost::asio;

asio::awaitable<void> timer_wait(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Backoff::wait() {
  const std::chrono::milliseconds pause = pause_;
  // The pause doubles before the wait starts, so a cancelled wait still advances it: 500, then
  // 1000, then 2000 ms.
  pause_ *= 2;
  if (wait_) {
    co_await wait_(pause);
  } else {
    co_await timer_wait(pause);
  }
}

}  // namespace morlith::upstream
