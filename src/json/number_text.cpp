/*
 * Turns a double into decimal text. shortest_digits() splits the shortest scientific output of
 * std::to_chars into a digit string and a decimal-point position. The two append functions then
 * place that point, pad with zeros or switch to an exponent. Both write the sign before the zero
 * check, so negative zero prints as "-0.0".
 */
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace morlith::json {
namespace {

// The shortest decimal digits of |v| (no leading or trailing zeros) and the
// decimal exponent of the first digit: |v| = 0.d1d2d3... * 10^point.
struct Digits {
  char buf[32];
  int len = 0;
  int point = 0;  // position of the decimal point relative to the digits
};

Digits shortest_digits(double v) {
  Digits d;
  char tmp[64];
  // Scientific to_chars without a precision yields the shortest digits that read back exactly. One
  // byte is kept free for the terminator. Example: 1234.5 gives "1.2345e+03", so the digits are
  // "12345" and point is 4.
  auto r = std::to_chars(tmp, tmp + sizeof tmp - 1, std::fabs(v), std::chars_format::scientific);
  *r.ptr = '\0';
  // tmp holds "d[.ddd]e[+-]xx"
  const char* p = tmp;
  const char* e = p;
  while (e < r.ptr && *e != 'e') ++e;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') d.buf[d.len++] = *q;
  }
  int exp10 = std::atoi(e + 1);
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  d.point = exp10 + 1;
  return d;
}

}  // namespace

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  Digits d = shortest_digits(v);
  // Traces: 1234.5 has k = -1 and kk = 4, so it takes the second branch and gives "1234.5". 1e16
  // has point 17, so it takes the exponent branch and gives "1e16". 0.00015 has point -3 and gives
  // "0.00015". 1.5e-7 has point -6 and gives "1.5e-7".
  const int k = d.point - d.len;  // value = digits * 10^k
  const int kk = d.point;
  if (k >= 0 && kk <= 16) {
    out.append(d.buf, d.len);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(d.buf, kk);
    out += '.';
    out.append(d.buf + kk, d.len - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d.buf, d.len);
  } else {
    out += d.buf[0];
    if (d.len > 1) {
      out += '.';
      out.append(d.buf + 1, d.len - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_plain_f64(std::string& out, double v) {
  // NaN is tested before the sign, so it never gets a '-'. 1.5e-7 (point -6) prints as
  // "0.00000015", and 1e20 prints as "1", twenty zeros and ".0".
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  Digits d = shortest_digits(v);
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.buf, d.len);
  } else if (d.point >= d.len) {
    out.append(d.buf, d.len);
    out.append(static_cast<size_t>(d.point - d.len), '0');
    out += ".0";
  } else {
    out.append(d.buf, d.point);
    out += '.';
    out.append(d.buf + d.point, d.len - d.point);
  }
}

}  // namespace morlith::json
