// File: executor/screenshot.hpp
//
// The size limit on screenshots that computer actions hand back: a result
// object's "screenshot" text (a data URL) is measured on its decoded bytes
// and replaced by a short note when it is too large to pass on.
//
// Example:
//   json::Value r = {{"screenshot", "data:image/png;base64,AAAA"}};
//   apply_screenshot_limit(r);   // r["screenshot_bytes"] == 3, screenshot kept
//   strict_base64_size("AA=");   // none: not a multiple of four
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace morlith {

// The largest screenshot, in decoded bytes, that a result keeps.
inline constexpr std::size_t kScreenshotLimitBytes = 1'500'000;

// strict_base64_size()
//
// The number of bytes that `text` decodes to as standard base64 (RFC 4648
// alphabet with "+" and "/", "=" padding required, no white space, no
// non-zero bits after the last byte), or none when it is not such text.
[[nodiscard]] std::optional<std::size_t> strict_base64_size(std::string_view text);

// apply_screenshot_limit()
//
// When `result` is an object whose "screenshot" member is text: sets
// "screenshot_bytes" to the decoded size of the payload after the text's
// first comma (0 when there is no comma or the payload is not strict
// base64); above kScreenshotLimitBytes, replaces "screenshot" by
// "[image omitted: screenshot {n}B exceeds local limit 1500000B]" and sets
// "screenshot_omitted" true and "screenshot_limit_bytes". Anything else is
// left as it is.
void apply_screenshot_limit(json::Value& result);

}  // namespace morlith
