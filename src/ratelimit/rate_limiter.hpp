// File: ratelimit/rate_limiter.hpp
//
// The per-key sliding-window limiter of create-response requests. For each
// key it keeps the instants of the requests it admitted that are still
// inside the window, and admits a new one only while fewer than the maximum
// remain. Refused requests are not recorded, so a client that keeps
// retrying gets in as soon as its oldest admission leaves the window.
//
// Example:
//   RateLimiter limiter(2, 60);
//   limiter.check("rl_default");   // true
//   limiter.check("rl_default");   // true
//   limiter.check("rl_default");   // false until 60 s after the first
//   limiter.check("rl_other");     // true: keys are independent
//
// Start-up builds the one limiter from the environment with
// `rate_limiter_from_env()` (ratelimit/settings.hpp).
//
// Thread safety: `check` may be called from any thread. Checks of one key
// are serialised by the lock of the key's shard; other keys proceed in
// parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sharded_map.hpp"

namespace morlith {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns the current monotonic instant; tests inject a fake.
  using Now = std::function<Clock::time_point()>;

  // RateLimiter()
  //
  // An empty limiter admitting `max_requests` per key within `window_secs`
  // seconds. A maximum of 0 becomes 120 and a window of 0 becomes 60, so a
  // limiter never refuses everything nor has an empty window. A window too
  // long for the clock's range is held at the longest one it can measure.
  // `now` defaults to the steady clock.
  RateLimiter(uint32_t max_requests, uint64_t window_secs, Now now = {});

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // check()
  //
  // Reads the clock once, drops the key's instants that are a whole window
  // old or older (an instant later than now counts as zero time elapsed and
  // stays), then admits and records now when fewer than the maximum remain.
  // Returns true to admit, false to refuse; a refusal records nothing.
  // Never fails. Thread-safe.
  [[nodiscard]] bool check(std::string_view key);

  [[nodiscard]] uint32_t max_requests() const { return max_requests_; }
  [[nodiscard]] uint64_t window_secs() const { return window_secs_; }

 private:
  uint32_t max_requests_;
  uint64_t window_secs_;
  Clock::duration window_;
  Now now_;
  ShardedMap<std::string, std::vector<Clock::time_point>> requests_;
};

}  // namespace morlith
