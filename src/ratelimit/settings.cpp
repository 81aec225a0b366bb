/*
 * Turns environment variables into the limiter's settings through an injectable lookup, so tests
 * can pass their own values instead of the process environment. Each setting takes the first of
 * its two names that is set and valid UTF-8, parses it as a bounded decimal, and keeps the default
 * on any parse failure; rate_limiter_from_env then returns null for a limit of 0 or a shared
 * limiter otherwise.
 */
#include "ratelimit/settings.hpp"
#include "common/utf8.hpp"

#include <cstdlib>
#include <limits>

#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith {
namespace ratelimit {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("morlith::ratelimit");
  return l;
}

// The text of the first of the two variables that is set and valid UTF-8.
std::optional<std::string> first_set(const EnvLookup& env, const char* name, const char* legacy) {
  for (const char* n : {name, legacy}) {
    std::optional<std::string> v = env(n);
    if (v && is_valid_utf8(*v)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests value*10+digit <= max before computing it: with max 4294967295 and value 429496729,
    // digit 5 reaches exactly the maximum, while digit 6 exceeds (4294967289/10 = 429496728) and
    // is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace ratelimit

using ratelimit::EnvLookup;

RateLimitSettings rate_limit_settings(const EnvLookup& env) {
  RateLimitSettings s;
  if (auto v = ratelimit::first_set(env, "MORLITH_RATE_LIMIT", "TALMERE_RATE_LIMIT")) {
    // A set but malformed value keeps the default; the legacy name was already passed over by
    // first_set.
    if (auto n = ratelimit::parse_decimal_u64(*v, std::numeric_limits<uint32_t>::max())) {
      s.max_requests = static_cast<uint32_t>(*n);
    }
  }
  if (auto v = ratelimit::first_set(env, "MORLITH_RATE_WINDOW", "TALMERE_RATE_WINDOW")) {
    if (auto n = ratelimit::parse_decimal_u64(*v, std::numeric_limits<uint64_t>::max())) {
      s.window_secs = *n;
    }
  }
  return s;
}

std::shared_ptr<RateLimiter> rate_limiter_from_env(const EnvLookup& env, RateLimiter::Now now) {
  const RateLimitSettings s = rate_limit_settings(env);
  // Only the limit disables; a window of 0 goes on to RateLimiter, which turns it into 60.
  if (s.max_requests == 0) {
    ratelimit::logger().info("rate limiter: disabled");
    return nullptr;
  }
  auto limiter = std::make_shared<RateLimiter>(s.max_requests, s.window_secs, std::move(now));
  ratelimit::logger().info("rate limiter: {} req per {}s", limiter->max_requests(), limiter->window_secs());
  return limiter;
}

}  // namespace morlith
