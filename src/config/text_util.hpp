// text_util.hpp (internal to the config module)
//
// Small text helpers of the command-line parser and the settings file:
// UTF-8 checks, lossy display, and the Jaro similarity behind "a similar
// argument exists" tips.
#pragma once

#include <string>
#include <string_view>

namespace morlith::config_detail {

// jaro()
//
// Jaro similarity of two texts, compared by code point: 1.0 for equal texts,
// 0.0 when nothing matches.
[[nodiscard]] double jaro(std::string_view a, std::string_view b);

}  // namespace morlith::config_detail
