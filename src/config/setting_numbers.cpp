// Number readings of settings given as text.

#include "config/setting_numbers.hpp"

#include <locale.h>

#include <cstdlib>
#include <limits>

#include "common/ascii.hpp"

namespace morlith {

// Builds the value one digit at a time from the left. Any character outside 0-9, including '-',
// white space or a second '+', ends with the digit error; the only prefix allowed is one leading
// '+'.
std::expected<uint64_t, std::string> parse_setting_u64(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = s;
  if (s[0] == '+') {
    if (s.size() == 1) return std::unexpected("invalid digit found in string");
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks v * 10 + d <= max without overflowing by testing v against (max - d) / 10. With v =
    // 1844674407370955161, d = 5 gives exactly 18446744073709551615, while d = 6 makes (max - 6) /
    // 10 = 1844674407370955160, which v exceeds, so it fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    v = v * 10 + d;
  }
  return v;
}

// Decimal floating-point text with optional sign and exponent, or inf,
// infinity, nan in any case. Out-of-range values become infinities or zero.
std::expected<double, std::string> parse_setting_f64(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = s;
  bool negative = false;
  // The sign is stripped only for the word checks and the grammar below; strtod later reads the
  // full text, sign included.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit must appear on either side of the point: "5." and ".5" pass, "." and "+"
  // fail.
  if (int_digits + frac_digits == 0) return std::unexpected("invalid float literal");
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::unexpected("invalid float literal");
  }
  // Anything left over fails here, so strtod only receives text it consumes completely and its end
  // pointer can be ignored.
  if (i != body.size()) return std::unexpected("invalid float literal");

  // The grammar is checked; strtod in the C locale does the rounding.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(s);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace morlith
