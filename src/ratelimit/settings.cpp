#include "ratelimit/settings.hpp"

#include <cstdlib>
#include <limits>

#include <spdlog/spdlog.h>

namespace morlith {
namespace ratelimit {
namespace {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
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
  if (s.max_requests == 0) {
    spdlog::info("rate limiter: disabled");
    return nullptr;
  }
  auto limiter = std::make_shared<RateLimiter>(s.max_requests, s.window_secs, std::move(now));
  spdlog::info("rate limiter: {} req per {}s", limiter->max_requests(), limiter->window_secs());
  return limiter;
}

}  // namespace morlith
