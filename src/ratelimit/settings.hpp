// File: ratelimit/settings.hpp
//
// The rate-limit settings, which come from the environment only:
//   MORLITH_RATE_LIMIT   requests admitted per key and window (default 120;
//                        0 turns the limiter off)
//   MORLITH_RATE_WINDOW  window length in whole seconds (default 60)
// Each falls back to its legacy name (TALMERE_RATE_LIMIT,
// TALMERE_RATE_WINDOW) only when the MORLITH_ variable is unset or not
// valid UTF-8. A value is decimal digits with an optional leading "+" and
// must fit the field (32 bits for the limit, 64 for the window); anything
// else, including the empty text, a sign "-" or surrounding spaces, gives
// the default, without consulting the legacy name.
//
// Example:
//   std::shared_ptr<RateLimiter> limiter = rate_limiter_from_env();
//   if (limiter && !limiter->check(key)) { /* answer 429 */ }
//
// Related: ratelimit/rate_limiter.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ratelimit/rate_limiter.hpp"

namespace morlith {

namespace ratelimit {

// Looks an environment variable up; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// process_env()
//
// The lookup in this process's environment. Thread-safe as long as nothing
// modifies the environment meanwhile.
[[nodiscard]] std::optional<std::string> process_env(const char* name);

// parse_decimal_u64()
//
// Digits with an optional leading "+", at most `max`; nullopt otherwise.
[[nodiscard]] std::optional<uint64_t> parse_decimal_u64(std::string_view text, uint64_t max);

}  // namespace ratelimit

struct RateLimitSettings {
  uint32_t max_requests = 120;
  uint64_t window_secs = 60;

  bool operator==(const RateLimitSettings&) const = default;
};

// rate_limit_settings()
//
// The limit and window as the variables above give them. Never fails.
[[nodiscard]] RateLimitSettings rate_limit_settings(
    const ratelimit::EnvLookup& env = ratelimit::process_env);

// rate_limiter_from_env()
//
// The gateway's limiter: null when the limit is 0 (every request is
// admitted, and "rate limiter: disabled" is logged at INFO); otherwise a
// limiter built with `RateLimiter` from the settings, logged as
// "rate limiter: {max} req per {window}s" at INFO with the values the
// limiter uses (a window of 0 is logged as the 60 s it becomes). `now`
// is passed on to the limiter.
[[nodiscard]] std::shared_ptr<RateLimiter> rate_limiter_from_env(
    const ratelimit::EnvLookup& env = ratelimit::process_env, RateLimiter::Now now = {});

}  // namespace morlith
