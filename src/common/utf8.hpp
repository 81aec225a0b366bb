// File: common/utf8.hpp
//
// UTF-8 checks for text that comes from outside:
//   is_valid_utf8("caf\xC3\xA9")  -> true
//   lossy_utf8("a\xFF" "b")       -> "a\uFFFD" "b" (each maximal bad
//                                    subsequence becomes one U+FFFD)
#pragma once

#include <string>
#include <string_view>

namespace morlith {

[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

[[nodiscard]] std::string lossy_utf8(std::string_view s);

}  // namespace morlith
