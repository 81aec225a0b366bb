// File: token_anomaly/token_tracker.hpp
//
// Watches the token usage of finished upstream answers for four anomalies,
// tested in this order:
//   "prompt_explosion"  a prompt larger than the maximum
//   "zero_completion"   no completion tokens although tokens were used
//   "prompt_spike"      a prompt above 10000 tokens and more than the spike
//                       ratio times the average prompt of the same model in
//                       the history
//   "high_burn_rate"    more tokens per minute than the burn rate, over the
//                       history of the last burn window
// Each anomaly found is logged at WARN and returned, so the caller can
// count it in `token_anomalies_total`. The tracker only watches: it never
// changes, delays or refuses a request.
//
// Example:
//   TokenTracker tracker(32, 200000, 5.0, 120, 500000);
//   ChatUsage usage{.prompt_tokens = 12, .completion_tokens = 0, .total_tokens = 12};
//   for (std::string_view name : tracker.record(usage, "model-a", "resp_1"))
//     metrics.token_anomalies_total().with_label_values(name).inc();
//   // logs "[token_anomaly] zero_completion: prompt=12 completion=0
//   //       model=model-a response_id=resp_1"; returns {"zero_completion"}
//
// Thread safety: `record` may be called from any thread; the history sits
// behind one mutex, held only for in-memory work: the WARN lines are logged
// after it is released, so a slow log output never holds up other answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/short_mutex.hpp"
#include "types/reply.hpp"

namespace morlith {

inline constexpr std::string_view kPromptExplosion = "prompt_explosion";
inline constexpr std::string_view kZeroCompletion = "zero_completion";
inline constexpr std::string_view kPromptSpike = "prompt_spike";
inline constexpr std::string_view kHighBurnRate = "high_burn_rate";

// One usage in the history.
struct TokenSnapshot {
  std::string model;
  std::chrono::steady_clock::time_point recorded_at;
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint32_t total_tokens = 0;
};

class TokenTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns the current monotonic instant; tests inject a fake.
  using Now = std::function<Clock::time_point()>;

  // TokenTracker()
  //
  // An empty tracker with room for `capacity` history entries (the history
  // grows past it as needed). `prompt_max` 0 switches the tracker off.
  // `burn_window` is in seconds, `burn_rate` in tokens per minute. `now`
  // defaults to the steady clock.
  TokenTracker(size_t capacity, uint32_t prompt_max, double spike_ratio, uint64_t burn_window,
               uint32_t burn_rate, Now now = {});

  TokenTracker(const TokenTracker&) = delete;
  TokenTracker& operator=(const TokenTracker&) = delete;

  // record()
  //
  // Tests the prompt, completion and total tokens of `usage` against the
  // four rules, logs one WARN line per rule whose condition holds, adds the
  // usage to the history (after dropping entries older than the burn
  // window) and returns the names of the rules that fired, in rule order,
  // each at most once. The names point to static storage. When
  // "prompt_explosion" fires, "prompt_spike" is not returned, although its
  // WARN line is still written. With `prompt_max` 0 it does nothing and
  // returns an empty list. Never fails. Thread-safe.
  //
  // The burn-window total is summed in 64 bits and held at 2^32 - 1; the
  // rate is total / whole seconds since the oldest entry (at least 1) x 60,
  // truncated and held in 0 .. 2^32 - 1; with an empty history both are
  // the usage's total tokens.
  [[nodiscard]] std::vector<std::string_view> record(const ChatUsage& usage,
                                                     std::string_view model,
                                                     std::string_view response_id);

  // history_size()
  //
  // The number of entries in the history. Thread-safe.
  [[nodiscard]] size_t history_size() const;

 private:
  uint32_t prompt_max_;
  double spike_ratio_;
  uint64_t burn_window_secs_;
  Clock::duration burn_window_;
  uint32_t burn_rate_;
  Now now_;

  // Running sums over `history_`, kept in step with it.
  struct ModelSum {
    uint64_t prompt_sum = 0;
    size_t count = 0;
  };

  mutable ShortMutex mutex_;  // every answer of every lane takes it
  std::deque<TokenSnapshot> history_;  // oldest first
  std::map<std::string, ModelSum, std::less<>> by_model_;
  uint64_t window_total_ = 0;  // sum of total_tokens in `history_`
};

}  // namespace morlith
