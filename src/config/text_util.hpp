// text_util.hpp (internal to the config module)
//
// Small text helpers of the command-line parser and the settings file:
// UTF-8 checks, lossy display, and the Jaro similarity behind "a similar
// argument exists" tips.
#pragma once

#include <string>
#include <string_view>

namespace morlith::config_detail {

// is_valid_utf8()
//
// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// utf8_lossy()
//
// `s` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

// jaro()
//
// Jaro similarity of two texts, compared by code point: 1.0 for equal texts,
// 0.0 when nothing matches.
[[nodiscard]] double jaro(std::string_view a, std::string_view b);

}  // namespace morlith::config_detail
