// File: json/writer.hpp
//
// The JSON writer: compact text, byte-for-byte deterministic.
// - strings: only '"', '\\' and U+0000..U+001F are escaped (\b \t \n \f \r,
//   the others as \u00xx in lower case); every other character, U+007F and
//   non-ASCII included, as its UTF-8 bytes; invalid UTF-8 becomes U+FFFD;
// - floats: the shortest text that reads back as the same value, ".0" on
//   integral values (1.0), exponents without "+" (1e16, 1.5e-7); non-finite
//   floats are written as null;
// - untyped objects with their keys in sorted order; typed records in the
//   order their writers emit them.
//
// Example:
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.key("model"); w.string("m");
//   w.key("stream"); w.boolean(true);
//   w.end_object();              // out == {"model":"m","stream":true}
//
// to_string(v) and to_string_pretty(v) write a whole untyped value; the
// pretty form indents by two spaces and puts ": " after keys. Deep values do
// not deepen the call stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value_fwd.hpp"

namespace morlith::json {

class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  void begin_object() { sep(); out_ += '{'; need_comma_ = false; }
  void end_object() { out_ += '}'; need_comma_ = true; }
  void begin_array() { sep(); out_ += '['; need_comma_ = false; }
  void end_array() { out_ += ']'; need_comma_ = true; }
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b) { sep(); out_ += b ? "true" : "false"; }
  void null() { sep(); out_ += "null"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void value(const Value& v);
  // raw(): appends text that is already one compact JSON value.
  void raw(std::string_view json) { sep(); out_ += json; }

 private:
  void sep() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

// append_string()
//
// Appends `s` as a quoted JSON string (escapes as above, invalid UTF-8
// replaced by U+FFFD).
void append_string(std::string& out, std::string_view s);

// append_value()
//
// Appends the compact text of `v`.
void append_value(std::string& out, const Value& v);

[[nodiscard]] std::string to_string(const Value& v);
[[nodiscard]] std::string to_string_pretty(const Value& v);

}  // namespace morlith::json
