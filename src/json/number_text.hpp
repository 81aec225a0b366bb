// File: json/number_text.hpp
//
// Text forms of 64-bit floats, from the shortest digit string that reads
// back as the same value:
//   append_f64()        the JSON writer's form: 1.0, 0.7, 1e16, 1.5e-7
//   append_plain_f64()  the found-value form of decoder messages: plain
//                       decimal digits, never an exponent, ".0" on integers
#pragma once

#include <string>

namespace morlith::json {

// Appends the JSON form of a finite `v` (non-finite values append "null").
// Integral values in [1e-5, 1e16) carry ".0"; others switch to an exponent
// written without "+" and without leading zeros (1e16, 1.234e-7).
void append_f64(std::string& out, double v);

// Appends `v` in plain decimal notation with at least one fractional digit.
void append_plain_f64(std::string& out, double v);

}  // namespace morlith::json
