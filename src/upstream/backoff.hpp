// File: upstream/backoff.hpp
//
// Backoff: the pauses between the attempts of an upstream call, 500 ms
// before the first retry and twice the previous pause before each further
// one, and the wait that sits them out. Production waits on a timer of the
// current executor; tests inject a wait that only records the pauses, so
// retries cost no time.
//
// Example:
//   Backoff backoff;                       // or Backoff(record_only)
//   log.warn("retrying in {}ms", backoff.next_pause().count());
//   co_await backoff.wait();               // 500 ms, then 1000 ms, ...
//
// Thread safety: one Backoff belongs to one call; not shared.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace morlith::upstream {

class Backoff {
 public:
  // Wait: completes after the given pause (or at once, in tests). Its
  // cancellation follows the awaiting coroutine.
  using Wait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  static constexpr std::chrono::milliseconds kFirstPause{500};

  // Backoff(): waits on a steady timer; Backoff(wait): with `wait` (an empty
  // function counts as the timer).
  Backoff() = default;
  explicit Backoff(Wait wait) : wait_(std::move(wait)) {}

  // next_pause(): the pause the next wait() sits out.
  [[nodiscard]] std::chrono::milliseconds next_pause() const noexcept { return pause_; }

  // wait(): sits out next_pause(), then doubles it.
  [[nodiscard]] boost::asio::awaitable<void> wait();

  // reset(): the next pause is the first one again.
  void reset() noexcept { pause_ = kFirstPause; }

 private:
  Wait wait_;
  std::chrono::milliseconds pause_ = kFirstPause;
};

// timer_wait(): the production wait, a steady timer on the current executor.
[[nodiscard]] boost::asio::awaitable<void> timer_wait(std::chrono::milliseconds pause);

}  // namespace morlith::upstream
