// File: upstream/on_lane.hpp (internal to the upstream module)
//
// on_lane(): runs a coroutine on a lane's thread, inline when the caller is
// there already, else spawned there and awaited. The upstream clients keep
// each connection's state on one lane, so that its socket, timer and
// buffers are touched by one thread only.
//
// Example:
//   auto response = co_await on_lane(lane, send_here(std::move(request)));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morlith::upstream {

template <class T>
boost::asio::awaitable<T> on_lane(boost::asio::io_context& lane, boost::asio::awaitable<T> inner) {
  namespace asio = boost::asio;
  if (lane.get_executor().running_in_this_thread()) co_return co_await std::move(inner);
  // The spawned coroutine sees the caller's cancellation as its own and
  // answers it with its own result instead of an exception.
  co_return co_await asio::co_spawn(
      lane,
      [](asio::awaitable<T> a) -> asio::awaitable<T> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_return co_await std::move(a);
      }(std::move(inner)),
      asio::use_awaitable);
}

}  // namespace morlith::upstream
