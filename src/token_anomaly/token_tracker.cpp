#include "token_anomaly/token_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith {
namespace {

constexpr uint32_t kSpikeMinPrompt = 10000;
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Whole seconds as a clock duration, held at the longest representable one.
TokenTracker::Clock::duration saturating_seconds(uint64_t secs) {
  using D = TokenTracker::Clock::duration;
  constexpr auto kMaxSecs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
  if (secs > kMaxSecs) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<int64_t>(secs)));
}

void warn(const std::string& line) {
  static spdlog::logger& l = log::get("morlith::token_anomaly");
  l.warn("{}", line);
}

}  // namespace

TokenTracker::TokenTracker(size_t capacity, uint32_t prompt_max, double spike_ratio,
                           uint64_t burn_window, uint32_t burn_rate, Now now)
    : prompt_max_(prompt_max),
      spike_ratio_(spike_ratio),
      burn_window_secs_(burn_window),
      burn_window_(saturating_seconds(burn_window)),
      burn_rate_(burn_rate),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {
  (void)capacity;  // a deque grows in blocks; nothing to reserve
}

std::vector<std::string_view> TokenTracker::record(const ChatUsage& usage, std::string_view model,
                                                   std::string_view response_id) {
  const Clock::time_point now = now_();
  std::vector<std::string_view> fired;
  if (prompt_max_ == 0) return fired;

  const uint32_t p = usage.prompt_tokens;
  const uint32_t c = usage.completion_tokens;
  const uint32_t t = usage.total_tokens;

  if (p > prompt_max_) {
    warn(fmt::format("[token_anomaly] prompt_explosion: prompt_tokens={} exceeds max={} model={} "
                     "response_id={}",
                     p, prompt_max_, model, response_id));
    fired.push_back(kPromptExplosion);
  }
  if (c == 0 && t != 0) {
    warn(fmt::format("[token_anomaly] zero_completion: prompt={} completion=0 model={} "
                     "response_id={}",
                     p, model, response_id));
    fired.push_back(kZeroCompletion);
  }

  // Built before taking the lock, which every answer of every thread takes.
  TokenSnapshot snapshot{std::string(model), now, p, c, t};
  // The findings made under the lock are logged once it is released.
  std::string spike_line;
  std::string burn_line;
  std::unique_lock lock(mutex_);

  // Spike: against the same model's entries as the previous call left them
  // (their running sum, so a call costs the same however busy the window).
  if (const auto it = by_model_.find(model); it != by_model_.end() && it->second.count > 0) {
    const double average =
        static_cast<double>(it->second.prompt_sum) / static_cast<double>(it->second.count);
    if (average > 0) {
      const double ratio = static_cast<double>(p) / average;
      if (p > kSpikeMinPrompt && ratio > spike_ratio_) {
        spike_line = fmt::format("[token_anomaly] prompt_spike: prompt_tokens={} vs_avg={:.0f} "
                                 "ratio={:.1f}x model={} response_id={}",
                                 p, average, ratio, model, response_id);
        if (std::find(fired.begin(), fired.end(), kPromptExplosion) == fired.end()) {
          fired.push_back(kPromptSpike);
        }
      }
    }
  }

  // Burn rate: drop the front entries older than the window. Written as an
  // age so that a window reaching back before the clock's origin keeps
  // everything; an entry exactly one window old stays.
  while (!history_.empty() && now - history_.front().recorded_at > burn_window_) {
    const TokenSnapshot& gone = history_.front();
    window_total_ -= gone.total_tokens;
    const auto it = by_model_.find(gone.model);
    it->second.prompt_sum -= gone.prompt_tokens;
    if (--it->second.count == 0) by_model_.erase(it);
    history_.pop_front();
  }

  uint64_t total = t;
  uint64_t rate = t;
  if (!history_.empty()) {
    total = std::min(total + window_total_, kU32Max);
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(
                         now - history_.front().recorded_at)
                         .count();
    const double elapsed = static_cast<double>(std::max<int64_t>(age, 1));
    const double per_minute = std::trunc(static_cast<double>(total) / elapsed * 60.0);
    rate = per_minute >= static_cast<double>(kU32Max) ? kU32Max
                                                      : static_cast<uint64_t>(per_minute);
  }
  if (rate > burn_rate_) {
    burn_line = fmt::format("[token_anomaly] high_burn_rate: ~{}/min total={} window={}s model={} "
                            "response_id={}",
                            rate, total, burn_window_secs_, model, response_id);
    fired.push_back(kHighBurnRate);
  }

  history_.push_back(std::move(snapshot));
  window_total_ += t;
  auto sum = by_model_.find(model);
  if (sum == by_model_.end()) sum = by_model_.emplace(std::string(model), ModelSum{}).first;
  sum->second.prompt_sum += p;
  ++sum->second.count;
  lock.unlock();
  if (!spike_line.empty()) warn(spike_line);
  if (!burn_line.empty()) warn(burn_line);
  return fired;
}

size_t TokenTracker::history_size() const {
  std::lock_guard lock(mutex_);
  return history_.size();
}

}  // namespace morlith
