/*
 * Tests how rate-limit settings are read from the environment through an injected lookup. It also
 * checks how rate_limiter_from_env turns those settings into a limiter or into none, logging one
 * line either way.
 */
#include "ratelimit/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "support/log_capture.hpp"

namespace morlith {
namespace {

using Env = std::map<std::string, std::string>;

// The map is copied into the closure, so the lookup outlives the Env passed in.
ratelimit::EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RateLimitSettings, ReadsTheVariablesWithFallbacks) {
  struct Case {
    const char* name;
    Env env;
    RateLimitSettings want;
  };
  // A current variable is used only if it is plain decimal digits with at most one leading plus
  // and fits its field: 32 bits for the limit, 64 for the window. An invalid value gives the
  // default without trying the TALMERE_ name. That name is read only when the current one is unset
  // or not valid UTF-8. Zeros are kept at this stage.
  const Case cases[] = {
      {"nothing set", {}, {120, 60}},
      {"current names", {{"MORLITH_RATE_LIMIT", "5"}, {"MORLITH_RATE_WINDOW", "30"}}, {5, 30}},
      {"legacy names when the current ones are unset",
       {{"TALMERE_RATE_LIMIT", "7"}, {"TALMERE_RATE_WINDOW", "9"}}, {7, 9}},
      {"current names win",
       {{"MORLITH_RATE_LIMIT", "5"}, {"TALMERE_RATE_LIMIT", "7"}}, {5, 60}},
      {"plus sign accepted", {{"MORLITH_RATE_LIMIT", "+5"}, {"MORLITH_RATE_WINDOW", "+0"}}, {5, 0}},
      {"zero limit kept (turns the limiter off)", {{"MORLITH_RATE_LIMIT", "0"}}, {0, 60}},
      {"empty falls back to the default, legacy not consulted",
       {{"MORLITH_RATE_LIMIT", ""}, {"TALMERE_RATE_LIMIT", "7"},
        {"MORLITH_RATE_WINDOW", ""}, {"TALMERE_RATE_WINDOW", "9"}}, {120, 60}},
      {"negative", {{"MORLITH_RATE_LIMIT", "-1"}, {"MORLITH_RATE_WINDOW", "-0"}}, {120, 60}},
      {"surrounding spaces",
       {{"MORLITH_RATE_LIMIT", " 5"}, {"MORLITH_RATE_WINDOW", "30 "}, {"TALMERE_RATE_LIMIT", "7"}},
       {120, 60}},
      {"sign alone or twice", {{"MORLITH_RATE_LIMIT", "+"}, {"MORLITH_RATE_WINDOW", "++3"}},
       {120, 60}},
      {"other text", {{"MORLITH_RATE_LIMIT", "5x"}, {"MORLITH_RATE_WINDOW", "1e3"}}, {120, 60}},
      {"largest values",
       {{"MORLITH_RATE_LIMIT", "4294967295"}, {"MORLITH_RATE_WINDOW", "18446744073709551615"}},
       {4294967295u, 18446744073709551615u}},
      {"one past the largest values",
       {{"MORLITH_RATE_LIMIT", "4294967296"}, {"MORLITH_RATE_WINDOW", "18446744073709551616"}},
       {120, 60}},
      {"invalid UTF-8 counts as unset",
       {{"MORLITH_RATE_LIMIT", "5\xff"}, {"TALMERE_RATE_LIMIT", "7"},
        {"MORLITH_RATE_WINDOW", "\xc3"}}, {7, 60}},
      {"leading zeros", {{"MORLITH_RATE_LIMIT", "007"}}, {7, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rate_limit_settings(lookup(c.env)), c.want);
  }
}

TEST(RateLimiterFromEnv, BuildsOrDisablesAndLogs) {
  struct Case {
    const char* name;
    Env env;
    bool built;
    uint32_t max;
    uint64_t window;
    const char* log;
  };
  // A zero window from the environment becomes 60 s in the limiter, while a zero limit builds
  // nothing and logs that the limiter is disabled.
  const Case cases[] = {
      {"defaults", {}, true, 120, 60, "INFO morlith::ratelimit: rate limiter: 120 req per 60s"},
      {"configured", {{"MORLITH_RATE_LIMIT", "5"}, {"MORLITH_RATE_WINDOW", "30"}}, true, 5, 30,
       "INFO morlith::ratelimit: rate limiter: 5 req per 30s"},
      {"zero window becomes 60 s", {{"MORLITH_RATE_LIMIT", "5"}, {"MORLITH_RATE_WINDOW", "0"}},
       true, 5, 60, "INFO morlith::ratelimit: rate limiter: 5 req per 60s"},
      {"zero limit means no limiter", {{"MORLITH_RATE_LIMIT", "0"}}, false, 0, 0,
       "INFO morlith::ratelimit: rate limiter: disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    std::shared_ptr<RateLimiter> limiter = rate_limiter_from_env(lookup(c.env));
    // Exactly one log line is written per build.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.log});
    ASSERT_EQ(limiter != nullptr, c.built);
    if (limiter) {
      EXPECT_EQ(limiter->max_requests(), c.max);
      EXPECT_EQ(limiter->window_secs(), c.window);
    }
  }
}

TEST(RateLimiterFromEnv, PassesTheClockOn) {
  // The clock given to rate_limiter_from_env is the one the limiter reads, so the single slot
  // frees only after the shared time point moves forward 60 s.
  auto at = std::make_shared<RateLimiter::Clock::time_point>(std::chrono::seconds(5));
  testing_support::LogCapture logs;
  auto limiter = rate_limiter_from_env(lookup({{"MORLITH_RATE_LIMIT", "1"}}), [at] { return *at; });
  ASSERT_TRUE(limiter);
  EXPECT_TRUE(limiter->check("k"));
  EXPECT_FALSE(limiter->check("k"));
  *at += std::chrono::seconds(60);
  EXPECT_TRUE(limiter->check("k"));
}

}  // namespace
}  // namespace morlith
