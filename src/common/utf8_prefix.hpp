// File: common/utf8_prefix.hpp
//
// UTF-8 checks for text that arrives in pieces (an upstream body read a
// chunk at a time): how much of what has arrived is valid, and whether the
// rest is a character still waiting for its last bytes or already broken.
// For whole texts see common/utf8.hpp.
//
// Example:
//   const Utf8Prefix p = utf8_valid_prefix(received);
//   parse(received.substr(0, p.valid));
//   if (p.valid < received.size() && !p.truncated_tail) fail(p.bad_length);
#pragma once

#include <cstddef>
#include <string_view>

namespace morlith {

struct Utf8Prefix {
  std::size_t valid = 0;        // length of the longest valid prefix
  bool truncated_tail = false;  // what follows is the start of a character
  std::size_t bad_length = 0;   // otherwise: length of the invalid sequence at `valid`
};

// utf8_valid_prefix()
//
// How far `s` is valid UTF-8: `valid` is s.size() when all of it is. When
// it stops short, either `truncated_tail` is set (the next piece may
// complete the character) or `bad_length` gives the length of the invalid
// sequence found at `valid`, as the lossy repair in common/utf8.hpp counts
// it. Never fails.
//
// Example:
//   utf8_valid_prefix("ab\xE2\x82")  // == {2, true, 0}
//   utf8_valid_prefix("ab\xE2(x")    // == {2, false, 1}
[[nodiscard]] Utf8Prefix utf8_valid_prefix(std::string_view s) noexcept;

}  // namespace morlith
