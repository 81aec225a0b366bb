// File: config/setting_numbers.hpp
//
// The number readings of settings given as text: the command line and its
// variables, and the configuration menu's fields, read numbers alike.
//
// Example:
//   parse_setting_u64("+42")    -> 42
//   parse_setting_u64(" 42")    -> "invalid digit found in string"
//   parse_setting_f64("5")      -> 5.0
//   parse_setting_f64("-inf")   -> -infinity
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace morlith {

// parse_setting_u64()
//
// The whole text as an unsigned decimal number: an optional single "+",
// then one or more digits, nothing else (no white space). Failure gives the
// reason: "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type". Thread-safe.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_setting_u64(std::string_view s);

// parse_setting_unsigned()
//
// parse_setting_u64() within the range of the unsigned type T; nullopt for
// anything that does not read or does not fit. Thread-safe.
//
// Example:
//   parse_setting_unsigned<std::uint16_t>("65536")  -> nullopt
template <class T>
[[nodiscard]] std::optional<T> parse_setting_unsigned(std::string_view s) {
  static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
  const auto v = parse_setting_u64(s);
  if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

// parse_setting_f64()
//
// The whole text as a 64-bit float: an optional sign, then digits with an
// optional point and an optional exponent, or "inf", "infinity" or "nan" in
// any case. Out-of-range values become infinities or zero. Failure gives
// "cannot parse float from empty string" or "invalid float literal".
// Thread-safe.
[[nodiscard]] std::expected<double, std::string> parse_setting_f64(std::string_view s);

}  // namespace morlith
