// File: json/reader.hpp
//
// The JSON reader: a pull reader over one contiguous text that decodes typed
// records and builds untyped values, reporting failures with the messages
// and positions of the typed-decoder contract below. Every JSON text that
// comes from outside (request bodies, upstream replies, tool arguments) goes
// through this reader.
//
// Messages (part of the contract; tests pin them):
//   "missing field `model`", "duplicate field `model`",
//   "invalid type: integer `5`, expected a string",
//   "invalid value: integer `-1`, expected u32",
//   "invalid length 0, expected struct ResponsesRequest with 30 elements",
//   "trailing characters", "recursion limit exceeded",
// plus the reader's own syntax messages ("EOF while parsing a value",
// "expected `:`", ...). Each is reported with the line (1-based) and the
// column (bytes of that line consumed so far) where the reader stopped.
//
// Found values are told as "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"text\"", "sequence" or "map".
//
// Nesting: arrays and objects that are decoded may nest 127 levels deep,
// the outermost counted; skipped values are not limited.
//
// Example:
//   json::Reader r(R"({"a":[1,2]})");
//   json::Value v;
//   if (!r.read_value(v) || !r.finish()) report(r.error().to_string());
//
// See json/record.hpp for decoding records field by field, and
// json/writer.hpp for the way back.
//
// A Reader is used by one thread at a time. Every read_* / enter_* call
// returns false on failure and leaves the failure in error(); after a
// failure the reader must not be used further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <version>
#ifdef __cpp_lib_expected
#include <expected>
#endif

#include "json/error.hpp"
#include "json/value_fwd.hpp"

namespace morlith::json {

inline constexpr int kMaxDepth = 127;

class Reader {
 public:
  // `max_depth`: the levels of nesting allowed. Texts from outside keep the
  // default; a file the gateway writes around values it accepted allows the
  // levels of its own wrapping on top.
  explicit Reader(std::string_view text, int max_depth = kMaxDepth) noexcept;

  // peek()
  //
  // Skips whitespace and returns the next byte without consuming it, or 0
  // at the end of the text.
  char peek() noexcept;

  // Scalars. On a JSON value of another type these fail with the
  // invalid-type message naming the expectation in parentheses.
  [[nodiscard]] bool read_string(std::string& out);   // "a string"
  [[nodiscard]] bool read_bool(bool& out);            // "a boolean"
  [[nodiscard]] bool read_u32(std::uint32_t& out);    // "u32"
  [[nodiscard]] bool read_u64(std::uint64_t& out);    // "u64"
  [[nodiscard]] bool read_usize(std::size_t& out);    // "usize"
  [[nodiscard]] bool read_i64(std::int64_t& out);     // "i64"
  [[nodiscard]] bool read_f64(double& out);           // "f64"; integers widen

  // consume_null()
  //
  // When the next value is null, consumes it and sets `was_null`; otherwise
  // consumes nothing. Fails only on a malformed literal.
  [[nodiscard]] bool consume_null(bool& was_null);

  // read_value()
  //
  // Reads any JSON value as an untyped Value (nesting counted against the
  // depth limit). Duplicate object keys: the later value wins.
  [[nodiscard]] bool read_value(Value& out);

  // skip_value()
  //
  // Consumes one well-formed JSON value without building it: no allocation,
  // no depth limit.
  [[nodiscard]] bool skip_value();

  // Lists and maps of the typed records.
  [[nodiscard]] bool read_values(std::vector<Value>& out);               // "a sequence"
  [[nodiscard]] bool read_strings(std::vector<std::string>& out);        // "a sequence"
  [[nodiscard]] bool read_string_map(std::map<std::string, std::string>& out);  // "a map"

  // Containers, for hand-written decoders.
  //
  // enter_array() / enter_object(): the next value must be '[' / '{' (else
  // the invalid-type message with `expected`); consumes it and counts one
  // level of depth.
  // array_next(): before each element; sets `more` to false and consumes
  // ']' at the end of the array.
  // array_end_exact(): after a fixed number of elements; expects ']' ("trailing
  // characters" when another element follows).
  // object_next_key(): before each member; reads the key (valid until the
  // next call on this reader) without its colon, or sets `more` to false and
  // consumes '}'. object_colon() then consumes the ':'.
  [[nodiscard]] bool enter_array(std::string_view expected);
  [[nodiscard]] bool array_next(bool& more);
  [[nodiscard]] bool array_end_exact();
  [[nodiscard]] bool enter_object(std::string_view expected);
  [[nodiscard]] bool object_next_key(std::string_view& key, bool& more);
  [[nodiscard]] bool object_colon();

  // finish()
  //
  // Only whitespace may remain ("trailing characters" otherwise).
  [[nodiscard]] bool finish();

  // Failures raised by decoders. Each returns false.
  //
  // fail_invalid_type(): consumes the offending scalar (not an array or
  // object) to describe it, as the invalid-type message tells it.
  bool fail_invalid_type(std::string_view expected);
  bool fail_duplicate_field(std::string_view field);
  bool fail_missing_field(std::string_view field);
  bool fail_invalid_length(std::size_t found, std::string_view expected);
  // fail_custom(): `message` at the current position.
  bool fail_custom(std::string message);

  [[nodiscard]] const DecodeError& error() const noexcept { return error_; }
  [[nodiscard]] std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  // The whole text being read, and the levels of nesting still allowed at
  // the reader's position.
  [[nodiscard]] std::string_view text() const noexcept {
    return {begin_, static_cast<std::size_t>(end_ - begin_)};
  }
  [[nodiscard]] int depth_left() const noexcept { return remaining_depth_; }

 private:
  struct Number;

  bool fail_at(std::size_t index, std::string message);
  bool fail_here(std::string message) { return fail_at(offset(), std::move(message)); }
  bool fail_peek(std::string message);
  // parse_number(): with `convert` false only the syntax is checked (a
  // skipped number is never out of range).
  bool parse_number(Number& n, bool convert = true);
  bool parse_ident(std::string_view rest);
  bool parse_string_into(std::string& out);
  bool parse_key(std::string_view& key);
  bool skip_string();
  bool read_value_at(Value& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool enter(char open, std::string_view expected);
  bool exit_level();

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kMaxDepth + 1;
  bool fresh_ = false;
  std::string scratch_;
  DecodeError error_;
};

#ifdef __cpp_lib_expected  // absent only in the clang build of the fuzz target
// parse()
//
// Reads a whole text as one untyped value; only whitespace may follow.
//
// Example:
//   parse("[1, 2.5]")  -> [1,2.5]
//   parse("{} x")      -> error "trailing characters at line 1 column 4"
[[nodiscard]] std::expected<Value, DecodeError> parse(std::string_view text);
#endif

// describe_f64()
//
// A float as the found-value texts tell it: plain decimal digits, never an
// exponent, ".0" after an integral value (1.0, 0.0000001, 1e20 as
// "100000000000000000000.0").
[[nodiscard]] std::string describe_f64(double v);

}  // namespace morlith::json
