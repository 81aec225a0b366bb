/*
 * Admits or refuses requests per key with a sliding window: each key maps to the instants it was
 * admitted at, and check() drops those a whole window old before recording now if room remains.
 * Zero settings become defaults at construction.
 */
#include "ratelimit/rate_limiter.hpp"

#include <algorithm>
#include <utility>

namespace morlith {
namespace {

constexpr uint32_t kDefaultMax = 120;
constexpr uint64_t kDefaultWindowSecs = 60;

// Whole seconds as a clock duration, held at the longest representable one.
RateLimiter::Clock::duration saturating_seconds(uint64_t secs) {
  using D = RateLimiter::Clock::duration;
  constexpr auto kMaxSecs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
  // Seconds beyond what the clock's duration can hold clamp to D::max() instead of overflowing the
  // conversion.
  if (secs > kMaxSecs) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<int64_t>(secs)));
}

}  // namespace

RateLimiter::RateLimiter(uint32_t max_requests, uint64_t window_secs, Now now)
    : max_requests_(max_requests == 0 ? kDefaultMax : max_requests),
      window_secs_(window_secs == 0 ? kDefaultWindowSecs : window_secs),
      window_(saturating_seconds(window_secs_)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

bool RateLimiter::check(std::string_view key) {
  const Clock::time_point now = now_();
  bool admitted = false;
  requests_.upsert(std::string(key), {}, [&](std::vector<Clock::time_point>& admissions) {
    // With 2 per 60 s and admissions at 0 s and 10 s, a check at 60 s drops the first (60 >= 60)
    // and admits, while a check at 59 s keeps both and refuses.
    std::erase_if(admissions, [&](Clock::time_point t) { return t < now && now - t >= window_; });
    if (admissions.size() < max_requests_) {
      admissions.push_back(now);
      admitted = true;
    }
  });
  return admitted;
}

}  // namespace morlith
