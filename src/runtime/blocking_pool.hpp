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
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace morlith::runtime {

// blocking_pool()
//
// The process's blocking pool (4 threads), started on first use and joined
// when the process exits. Thread-safe.
[[nodiscard]] boost::asio::thread_pool& blocking_pool();

// run_blocking_on()
//
// Runs `work()` on `executor` (the blocking pool's, or a strand of it) and
// completes with its result on the awaiting coroutine's executor; an
// exception thrown by `work` is rethrown in the awaiting coroutine. `work`
// may refer to the awaiting coroutine's locals: they outlive the call. Safe
// from any executor.
template <class Executor, class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(Executor executor, F work) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // The result goes back to the awaiting lane with the handler, and nothing
  // left on the pool's thread refers to that lane with a claim on its work:
  // once the lane can run the result, it may also be shut down and freed.
  auto initiate = [&executor, &work](auto handler) {
    boost::asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          value.emplace();
        } else {
          value.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      const auto lane = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.untracked);
      boost::asio::post(lane, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  std::optional<Value> out =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Value>)>(
          initiate, boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// run_blocking()
//
// run_blocking_on() the blocking pool.
template <class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  return run_blocking_on(blocking_pool().get_executor(), std::move(work));
}

}  // namespace morlith::runtime
