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
// A lane's io_context may be destroyed as soon as its coroutine has the
// result: its destruction waits until the pool's threads are done handing
// results back to it (see detail::HandBacks).
//
// See runtime/lanes.hpp for the lanes themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace morlith::runtime {
namespace detail {

// HandBacks
//
// Counts the results on their way from the pool back to one execution
// context (a lane), so that the context outlives handing them back. Asio
// makes a posted handler runnable before post() is done with the context:
// it unlocks the queue, then wakes the context's thread. So the lane may run
// the result, finish and be destroyed while the pool's thread is still
// waking it. The context's destruction shuts its services down, newest
// first, before it tears down its queue; this one waits there until no
// result is on its way. The wait is over at once unless a hand-back is in
// flight (a lane destroyed while work it handed over still runs waits for
// that work). Thread-safe.
class HandBacks final : public boost::asio::execution_context::service {
 public:
  using key_type = HandBacks;

  explicit HandBacks(boost::asio::execution_context& context) : service(context) {}

  // A result on its way back: counted from before the work is handed over
  // until the pool's thread has posted the result, or the work is dropped.
  class Claim {
   public:
    explicit Claim(HandBacks* owner) noexcept : owner_(owner) {
      if (owner_) owner_->pending_.fetch_add(1, std::memory_order_relaxed);
    }
    Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() { release(); }
    // The last this claim does with the context.
    void release() noexcept {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->pending_.fetch_sub(1, std::memory_order_release);
    }

   private:
    HandBacks* owner_;
  };

  // The claim for a result going back to `context`, taken on a thread that
  // keeps `context` alive (the awaiting coroutine's). None when the work runs
  // on `context` itself: a pool joins its threads before it goes.
  [[nodiscard]] static Claim claim(boost::asio::execution_context& context,
                                   const boost::asio::execution_context& work_context) {
    if (&context == &work_context) return Claim(nullptr);
    return Claim(&boost::asio::use_service<HandBacks>(context));
  }

 private:
  // execution_context::service
  void shutdown() override;

  std::atomic<std::size_t> pending_{0};
};

}  // namespace detail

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
// from any executor. Destroying the awaiting coroutine's execution context
// waits until the result has been handed back to it (queued there, or
// dropped with the work): at once unless the work still runs.
template <class Executor, class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(Executor executor, F work) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // The result goes back to the awaiting lane with the handler (the error
  // too: the pool's thread keeps no reference to it). The pool's thread holds
  // no claim on the lane's work, so a lane that is stopped, or has nothing
  // else to do, is not kept running by it; it holds a HandBacks claim
  // instead, released once the result is posted, which the lane's io_context
  // waits for as it is destroyed.
  auto initiate = [&executor, &work](auto handler) {
    auto& lane_context = boost::asio::query(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::context);
    auto& work_context = boost::asio::query(executor, boost::asio::execution::context);
    boost::asio::post(executor, [handler = std::move(handler), work = std::move(work),
                                 claim = detail::HandBacks::claim(lane_context, work_context)]() mutable {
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
      {
        const auto lane = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.untracked);
        boost::asio::post(lane, [handler = std::move(handler), error = std::move(error),
                                 value = std::move(value)]() mutable {
          std::move(handler)(std::move(error), std::move(value));
        });
      }
      claim.release();  // the last this thread does with the lane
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
