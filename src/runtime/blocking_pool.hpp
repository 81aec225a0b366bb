// File: runtime/blocking_pool.hpp
//
// The blocking pool: a few threads of their own for work that blocks (file
// writes and fsync, large reads, directory listings), so that a lane never
// waits on the disk. A coroutine hands the work over with run_blocking()
// and resumes on its own executor (its lane) when the work is done.
//
// Example:
//   auto object = co_await runtime::run_blocking([&] { return store.insert(...); });
//
// See runtime/lanes.hpp for the lanes themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace morlith::runtime {

// blocking_pool()
//
// The process's blocking pool (4 threads), started on first use and joined
// when the process exits. Thread-safe.
[[nodiscard]] boost::asio::thread_pool& blocking_pool();

// run_blocking()
//
// Runs `work()` on the blocking pool and completes with its result on the
// awaiting coroutine's executor; an exception thrown by `work` is rethrown
// in the awaiting coroutine. `work` may refer to the awaiting coroutine's
// locals: they outlive the call. Safe from any executor.
template <class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool().get_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace morlith::runtime
