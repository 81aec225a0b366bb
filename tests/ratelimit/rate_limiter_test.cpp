/*
 * Tests RateLimiter's per-key sliding window with a fake clock. Scripted steps set the time and
 * check one key, and the expected answers show which earlier admissions still count against the
 * limit. Further tests cover the defaults chosen for zero arguments, and concurrent checks that
 * must admit exactly the maximum.
 */
#include "ratelimit/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace morlith {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that stands still until a test moves it.
struct FakeClock {
  // The time point is shared, so the closure from now() reads whatever set() writes later, even
  // after being copied into the limiter.
  std::shared_ptr<RateLimiter::Clock::time_point> at =
      std::make_shared<RateLimiter::Clock::time_point>(seconds(1000));
  RateLimiter::Now now() const {
    return [at = at] { return *at; };
  }
  void set(RateLimiter::Clock::duration since_start) {
    *at = RateLimiter::Clock::time_point(seconds(1000)) + since_start;
  }
};

struct Step {
  RateLimiter::Clock::duration at;  // since the first check
  const char* key;
  bool admitted;
};

// Each step moves the clock to its own offset from the start, so steps may go back in time.
void run_steps(RateLimiter& limiter, FakeClock& clock, const std::vector<Step>& steps) {
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message()
                 << "step " << i++ << " at "
                 << std::chrono::duration_cast<milliseconds>(s.at).count() << " ms key " << s.key);
    clock.set(s.at);
    EXPECT_EQ(limiter.check(s.key), s.admitted);
  }
}

TEST(RateLimiter, SlidingWindowPerKey) {
  struct Case {
    const char* name;
    uint32_t max;
    uint64_t window;
    std::vector<Step> steps;
  };
  // In the first case, key a is admitted at 0 s and 10 s and fills both slots. The 0 s entry
  // leaves at exactly 60 s, so 60 s is admitted, and 61 s is refused until the 10 s entry leaves
  // at 70 s.
  const Case cases[] = {
      {"two per minute, third refused, freed a whole window after the first",
       2, 60,
       {{seconds(0), "a", true}, {seconds(10), "a", true}, {seconds(20), "a", false},
        {milliseconds(59999), "a", false}, {seconds(60), "a", true}, {seconds(61), "a", false},
        {seconds(70), "a", true}}},
      {"refused retries record nothing",
       1, 60,
       {{seconds(0), "a", true}, {seconds(1), "a", false}, {seconds(30), "a", false},
        {seconds(59), "a", false}, {seconds(60), "a", true}}},
      {"keys are independent",
       1, 60,
       {{seconds(0), "a", true}, {seconds(0), "a", false}, {seconds(0), "b", true},
        {seconds(1), "b", false}, {seconds(1), "", true}, {seconds(1), "A", true}}},
      {"an instant later than now stays in the window",
       1, 60,
       {{seconds(100), "a", true}, {seconds(50), "a", false}, {seconds(160), "a", true}}},
      {"a window beyond the clock's range never frees a slot",
       1, std::numeric_limits<uint64_t>::max(),
       {{seconds(0), "a", true}, {std::chrono::hours(24 * 365 * 100), "a", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateLimiter limiter(c.max, c.window, clock.now());
    run_steps(limiter, clock, c.steps);
  }
}

TEST(RateLimiter, ZeroArgumentsMeanTheDefaults) {
  FakeClock clock;
  // Zeros select 120 requests per 60 s, and one slot frees at exactly 60 s after the burst.
  RateLimiter limiter(0, 0, clock.now());
  EXPECT_EQ(limiter.max_requests(), 120u);
  EXPECT_EQ(limiter.window_secs(), 60u);
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(limiter.check("k"));
  }
  EXPECT_FALSE(limiter.check("k"));
  clock.set(seconds(59));
  EXPECT_FALSE(limiter.check("k"));
  clock.set(seconds(60));
  EXPECT_TRUE(limiter.check("k"));
}

// Four threads each try the shared key 600 times, giving 2400 tries for 1000 slots, with checks on
// seven other keys interleaved.
TEST(RateLimiter, ConcurrentChecksAdmitExactlyTheMaximum) {
  FakeClock clock;
  RateLimiter limiter(1000, 60, clock.now());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 600; ++i) {
        if (limiter.check("shared")) admitted.fetch_add(1);
        (void)limiter.check("own" + std::to_string(i % 7));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 1000);
}

}  // namespace
}  // namespace morlith
