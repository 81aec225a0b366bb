/*
 * A pull reader over one JSON text. Callers peek at the next value, enter arrays or objects and
 * step through them with array_next() or object_next_key() plus object_colon(). They read typed
 * scalars, and finish() checks that only whitespace is left. Every method returns false after
 * recording one DecodeError, with line and column, and the reader is not used after that. The
 * shared state is the cursor, a depth budget, the fresh_ flag marking the first element of the
 * container just entered, and a scratch buffer for keys with escapes. read_value() builds a Value
 * tree, while skip_value() only validates.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "json/describe.hpp"
#include "json/number_text.hpp"
#include "json/plain_text.hpp"
#include "json/value.hpp"

namespace morlith::json {

std::string DecodeError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_f64(double v) {
  std::string s;
  append_plain_f64(s, v);
  return s;
}

namespace {

// Only these four bytes count as whitespace. Anything else, such as a form feed, stops peek() and
// ends up as "expected value".
constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

// Only the field selected by kind is meaningful. describe() gives the "found" phrase used in type
// and value errors.
struct Reader::Number {
  enum Kind { kU64, kI64, kF64 } kind = kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case kU64: return "integer `" + std::to_string(u) + "`";
      case kI64: return "integer `" + std::to_string(i) + "`";
      case kF64: return "floating point `" + describe_f64(f) + "`";
    }
    return {};
  }
};

// The budget starts one above max_depth because enter() fails when its decrement reaches zero.
// With max_depth 2, the third nested container is refused.
Reader::Reader(std::string_view text, int max_depth) noexcept
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), remaining_depth_(max_depth + 1) {}

// Moves the cursor past whitespace. At the end it returns '\0', which a NUL byte in the text also
// yields, so callers test p_ against end_ as well.
char Reader::peek() noexcept {
  while (p_ < end_ && is_ws(*p_)) ++p_;
  return p_ < end_ ? *p_ : '\0';
}

bool Reader::fail_at(std::size_t index, std::string message) {
  std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
  index = std::min(index, text.size());
  std::string_view before = text.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  error_.message = std::move(message);
  error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  error_.column = index - start_of_line;
  return false;
}

bool Reader::fail_peek(std::string message) {
  // Adding one makes the column count the byte under the cursor, so it is 1-based. At the end of
  // the text it is clamped to the length.
  return fail_at(std::min(offset() + 1, static_cast<std::size_t>(end_ - begin_)), std::move(message));
}

bool Reader::fail_custom(std::string message) { return fail_here(std::move(message)); }

bool Reader::fail_duplicate_field(std::string_view field) {
  // peek() moves the cursor past whitespace before the error is recorded.
  peek();
  return fail_here("duplicate field `" + std::string(field) + "`");
}

bool Reader::fail_missing_field(std::string_view field) {
  return fail_here("missing field `" + std::string(field) + "`");
}

bool Reader::fail_invalid_length(std::size_t found, std::string_view expected) {
  return fail_here("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

// The caller has already consumed the first letter. Each byte is consumed before comparing, so a
// mismatch is reported past the wrong byte. "nul" at the end gives the EOF message.
bool Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (p_ >= end_) return fail_here("EOF while parsing a value");
    if (*p_++ != want) return fail_here("expected ident");
  }
  return true;
}

// Validates the JSON number grammar and collects the integer digits in acc. With convert false it
// only validates, which is what skip_value() needs. The caller must have peeked a '-' or a digit,
// since *p_ is read unchecked. A non-negative integer that fits becomes kU64, and a negative one
// down to -2^63 becomes kI64. Everything else is parsed as a double. For example,
// "-9223372036854775808" becomes INT64_MIN, "-0" becomes -0.0, and "18446744073709551616"
// overflows into a float.
bool Reader::parse_number(Number& n, bool convert) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= end_) return fail_here("EOF while parsing a value");
  bool integral = true;
  bool overflow = false;
  std::uint64_t acc = 0;
  if (*p_ == '0') {
    ++p_;
    // A leading zero may not be followed by another digit, so "01" fails at the '1'.
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peek("invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      // This is set when acc * 10 + d would exceed UINT64_MAX. acc goes on wrapping after that,
      // but it is ignored once overflow is set.
      if (acc > (UINT64_MAX - d) / 10) overflow = true;
      acc = acc * 10 + d;
      ++p_;
    }
  } else {
    ++p_;
    return fail_here("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ >= end_) return fail_here("EOF while parsing a value");
    // A fraction needs at least one digit. The bad byte is consumed so the position is reported
    // after it.
    if (!(*p_ >= '0' && *p_ <= '9')) {
      ++p_;
      return fail_here("invalid number");
    }
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return fail_here("EOF while parsing a value");
    if (!(*p_ >= '0' && *p_ <= '9')) {
      ++p_;
      return fail_here("invalid number");
    }
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (!convert) return true;
  if (integral && !overflow) {
    if (!negative) {
      n.kind = Number::kU64;
      n.u = acc;
      return true;
    }
    if (acc != 0 && acc <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::kI64;
      n.i = acc == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(acc);
      return true;
    }
    // -0 and integers below the signed range read as floats.
  }
  n.kind = Number::kF64;
  // Parses the whole lexeme, including the sign. If from_chars reports out of range, strtod gives
  // infinity or a tiny value instead. So "1e400" fails as out of range, while "1e-400" is accepted
  // as a value near zero.
  auto r = std::from_chars(start, p_, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(start, p_);
    n.f = std::strtod(copy.c_str(), nullptr);
  }
  if (!std::isfinite(n.f)) return fail_here("number out of range");
  return true;
}

// Called after the opening quote. It appends whole runs of plain bytes and complete UTF-8
// sequences at once, decodes escapes, and returns true after consuming the closing quote. If it
// fails, out keeps what was decoded so far.
bool Reader::parse_string_into(std::string& out) {
  out.clear();
  for (;;) {
    const char* run = p_;
    while (p_ < end_) {
      p_ += detail::plain_run(p_, end_);
      if (p_ >= end_) break;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      bool complete;
      // Bytes from 0x80 on stop plain_run(). The length of the sequence starting there is skipped,
      // and an incomplete sequence rejects the string.
      const std::size_t n = utf8_sequence_at({p_, static_cast<std::size_t>(end_ - p_)}, 0, complete);
      if (!complete) {
        ++p_;
        return fail_here("invalid unicode code point");
      }
      p_ += n;
    }
    out.append(run, p_);
    if (p_ >= end_) return fail_here("EOF while parsing a string");
    char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (p_ >= end_) return fail_here("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ >= end_) return fail_here("EOF while parsing a string");
            int h = hex_value(*p_++);
            if (h < 0) return fail_here("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p_ >= end_) return fail_here("EOF while parsing a string");
          if (*p_++ != '\\') return fail_here("unexpected end of hex escape");
          if (p_ >= end_) return fail_here("EOF while parsing a string");
          if (*p_++ != 'u') return fail_here("unexpected end of hex escape");
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail_here("invalid escape");
    }
  }
}

// Called after the opening quote. The returned view points either into the text or into scratch_,
// which later keys and fail_invalid_type() overwrite. Callers must therefore copy a key before
// reading on.
bool Reader::parse_key(std::string_view& key) {
  // Fast path: an ASCII key without escapes is a view into the text.
  const char* start = p_;
  const char* q = p_ + detail::plain_run(p_, end_);
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    key = std::string_view(start, static_cast<std::size_t>(q - start));
    return true;
  }
  // p_ has not moved yet, so the slow path decodes the key from its start.
  if (!parse_string_into(scratch_)) return false;
  key = scratch_;
  return true;
}

bool Reader::skip_string() {
  while (p_ < end_) {
    p_ += detail::plain_run(p_, end_);
    if (p_ >= end_) break;
    unsigned char c = static_cast<unsigned char>(*p_++);
    if (c == '"') return true;
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      if (p_ >= end_) break;
      char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (p_ >= end_) return fail_here("EOF while parsing a string");
            if (hex_value(*p_++) < 0) return fail_here("invalid escape");
          }
          break;
        default:
          return fail_here("invalid escape");
      }
    }
  }
  return fail_here("EOF while parsing a string");
}

// Lets an optional field accept null. On any other value, was_null is false and the cursor sits on
// that value, so the caller can read it normally.
bool Reader::consume_null(bool& was_null) {
  was_null = false;
  if (peek() != 'n') return true;
  ++p_;
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// Reads a scalar in full so the error lands after it, then reports it. For example, expecting "a
// string" at `42` gives "invalid type: integer `42`, expected a string". Containers are only
// named, not consumed. A malformed value reports its own parse error instead.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(n)) return false;
      found = n.describe();
      break;
    }
    case '"':
      ++p_;
      if (!parse_string_into(scratch_)) return false;
      found = describe_string(scratch_);
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (p_ >= end_) return fail_peek("EOF while parsing a value");
      return fail_peek("expected value");
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::read_string(std::string& out) {
  if (peek() != '"') return fail_invalid_type("a string");
  ++p_;
  return parse_string_into(out);
}

bool Reader::read_bool(bool& out) {
  char c = peek();
  if (c == 't') {
    ++p_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type("a boolean");
}

// An integer above max and a negative integer are "invalid value"; a float is "invalid type". So
// 4294967296 as a u32 is an invalid value. "-0" reads as a float, so it is an invalid type with
// "floating point `-0.0`", and the same goes for integers that overflow 64 bits.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  char c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::kU64:
      if (n.u > max) break;
      out = n.u;
      return true;
    case Number::kI64:
      break;
    case Number::kF64:
      return fail_here("invalid type: " + n.describe() + ", expected " + std::string(expected));
  }
  return fail_here("invalid value: " + n.describe() + ", expected " + std::string(expected));
}

bool Reader::read_u32(std::uint32_t& out) {
  std::uint64_t v;
  if (!read_unsigned(v, UINT32_MAX, "u32")) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Reader::read_u64(std::uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }

bool Reader::read_usize(std::size_t& out) {
  std::uint64_t v;
  if (!read_unsigned(v, SIZE_MAX, "usize")) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

bool Reader::read_i64(std::int64_t& out) {
  char c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type("i64");
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::kU64:
      // Positive integers above INT64_MAX are out of range. Fractions, exponents and "-0" are
      // parsed as floats and fall through to the type error.
      if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail_here("invalid value: " + n.describe() + ", expected i64");
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::kI64:
      out = n.i;
      return true;
    case Number::kF64:
      break;
  }
  return fail_here("invalid type: " + n.describe() + ", expected i64");
}

// Accepts any number. Integers are converted to the nearest double, so precision can be lost above
// 2^53.
bool Reader::read_f64(double& out) {
  char c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type("f64");
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::kU64: out = static_cast<double>(n.u); break;
    case Number::kI64: out = static_cast<double>(n.i); break;
    case Number::kF64: out = n.f; break;
  }
  return true;
}

// fresh_ is a single flag, not one per level. Clearing it here makes the enclosing container's
// next step require a comma.
bool Reader::exit_level() {
  ++remaining_depth_;
  fresh_ = false;
  return true;
}

// The type is checked before the depth, and the limit error is reported before the bracket is
// consumed.
bool Reader::enter(char open, std::string_view expected) {
  if (peek() != open) return fail_invalid_type(expected);
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  ++p_;
  fresh_ = true;
  return true;
}

bool Reader::enter_array(std::string_view expected) { return enter('[', expected); }

bool Reader::enter_object(std::string_view expected) { return enter('{', expected); }

// The first call after entering takes the element without a comma, and later calls demand one. For
// example, "[]" gives more == false at once, and "[1,]" fails with "trailing comma".
bool Reader::array_next(bool& more) {
  char c = peek();
  if (c == ']' && p_ < end_) {
    ++p_;
    more = false;
    return exit_level();
  }
  if (p_ >= end_) return fail_peek("EOF while parsing a list");
  if (fresh_) {
    fresh_ = false;
    more = true;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  ++p_;
  if (peek() == ']') return fail_peek("trailing comma");
  more = true;
  return true;
}

// For arrays of a fixed length, called after the expected elements. Only ']' is accepted, and any
// further element is reported as "trailing characters".
bool Reader::array_end_exact() {
  char c = peek();
  if (p_ >= end_) return fail_peek("EOF while parsing a list");
  if (c == ']') {
    ++p_;
    return exit_level();
  }
  if (c == ',') {
    ++p_;
    if (peek() == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

// Uses the same comma rules as array_next(). The caller must follow a true more with
// object_colon() and a value, and it must copy key before doing so.
bool Reader::object_next_key(std::string_view& key, bool& more) {
  char c = peek();
  if (p_ >= end_) return fail_peek("EOF while parsing an object");
  if (c == '}') {
    ++p_;
    more = false;
    return exit_level();
  }
  if (!fresh_) {
    if (c != ',') return fail_peek("expected `,` or `}`");
    ++p_;
    c = peek();
    if (c == '}') return fail_peek("trailing comma");
  }
  fresh_ = false;
  if (c != '"') {
    if (p_ >= end_) return fail_peek("EOF while parsing a value");
    return fail_peek("key must be a string");
  }
  ++p_;
  more = true;
  return parse_key(key);
}

bool Reader::object_colon() {
  char c = peek();
  if (p_ >= end_) return fail_peek("EOF while parsing an object");
  if (c != ':') return fail_peek("expected `:`");
  ++p_;
  return true;
}

// Only whitespace may follow the top-level value.
bool Reader::finish() {
  peek();
  if (p_ < end_) return fail_peek("trailing characters");
  return true;
}

bool Reader::read_value(Value& out) { return read_value_at(out); }

// Recursion depth is bounded by enter(). An empty expected text is passed there because the
// bracket has already been peeked, so no type error can occur.
bool Reader::read_value_at(Value& out) {
  char c = peek();
  if (p_ >= end_) return fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      ++p_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++p_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++p_;
      out = false;
      return parse_ident("alse");
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Number::kU64: out = n.u; break;
        case Number::kI64: out = n.i; break;
        case Number::kF64: out = n.f; break;
      }
      return true;
    }
    case '"':
      ++p_;
      // The string is decoded in place inside out, with no temporary copy.
      out = Value::string_t();
      return parse_string_into(out.get_ref<Value::string_t&>());
    case '[': {
      if (!enter_array({})) return false;
      out = Value::array();
      auto& arr = out.get_ref<Value::array_t&>();
      for (;;) {
        bool more;
        if (!array_next(more)) return false;
        if (!more) return true;
        // A null element is added first and then filled in place.
        arr.emplace_back();
        if (!read_value_at(arr.back())) return false;
      }
    }
    case '{': {
      if (!enter_object({})) return false;
      out = Value::object();
      auto& obj = out.get_ref<Value::object_t&>();
      for (;;) {
        std::string_view key;
        bool more;
        if (!object_next_key(key, more)) return false;
        if (!more) return true;
        // The key may live in the scratch buffer: own it before the value.
        auto [it, inserted] = obj.try_emplace(std::string(key));
        // A repeated key keeps its map entry but its old value is reset to null before the new one
        // is read, so the last occurrence wins.
        if (!inserted) it->second = Value();
        if (!object_colon() || !read_value_at(it->second)) return false;
      }
    }
    default:
      return fail_peek("expected value");
  }
}

// Validates one value without building anything. Containers are walked in a loop with a stack of
// container kinds, so neither the depth budget nor the call stack limits nesting. The position of
// each failure matches what the reading methods report.
bool Reader::skip_value() {
  // Scalars need no bookkeeping.
  switch (peek()) {
    case '"':
      ++p_;
      return skip_string();
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      return parse_number(n, false);
    }
    default:
      break;
  }
  // Container kinds of the open levels, one bit each (1 = object); a
  // fixed buffer serves all but absurdly deep texts.
  std::array<std::uint64_t, 64> fixed{};
  std::vector<std::uint64_t> spill;
  std::size_t depth = 0;
  // Level 70 lives in fixed[1], bit 6. Levels from 4096 on spill into the vector, so level 5000
  // uses spill[14].
  auto word = [&](std::size_t level) -> std::uint64_t& {
    std::size_t index = level / 64;
    if (index < fixed.size()) return fixed[index];
    if (spill.size() <= index - fixed.size()) spill.resize(index - fixed.size() + 1);
    return spill[index - fixed.size()];
  };
  auto set_kind = [&](std::size_t level, bool object) {
    std::uint64_t bit = 1ull << (level % 64);
    if (object) word(level) |= bit; else word(level) &= ~bit;
  };
  auto is_object = [&](std::size_t level) { return ((word(level) >> (level % 64)) & 1) != 0; };

  for (;;) {
    // A value.
    char c = peek();
    if (p_ >= end_) return fail_peek("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n': ++p_; if (!parse_ident("ull")) return false; break;
      case 't': ++p_; if (!parse_ident("rue")) return false; break;
      case 'f': ++p_; if (!parse_ident("alse")) return false; break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number n;
        if (!parse_number(n, false)) return false;
        break;
      }
      case '"': ++p_; if (!skip_string()) return false; break;
      case '[':
      // Opening a container also consumes the first key and colon of an object, so the next pass
      // reads a value. An empty container is closed immediately.
      case '{': {
        ++p_;
        const bool object = c == '{';
        set_kind(depth++, object);
        opened = true;
        char d = peek();
        if (p_ >= end_) return fail_peek(object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (d == (object ? '}' : ']')) {
          ++p_;
          --depth;
          opened = false;
        } else if (object) {
          if (d != '"') return fail_peek("key must be a string");
          ++p_;
          if (!skip_string() || !object_colon()) return false;
        }
        break;
      }
      default:
        return fail_peek("expected value");
    }
    if (opened) continue;
    // After a value: close finished containers, or move to the next member.
    for (;;) {
      if (depth == 0) return true;
      const bool object = is_object(depth - 1);
      char d = peek();
      if (p_ >= end_) return fail_peek(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (d == (object ? '}' : ']')) {
        ++p_;
        --depth;
        continue;
      }
      if (d != ',') return fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++p_;
      d = peek();
      if (d == (object ? '}' : ']')) return fail_peek("trailing comma");
      // In an object, the key and colon after the comma are consumed here, so the outer loop
      // resumes at a value.
      if (object) {
        if (d != '"') {
          if (p_ >= end_) return fail_peek("EOF while parsing a value");
          return fail_peek("key must be a string");
        }
        ++p_;
        if (!skip_string() || !object_colon()) return false;
      }
      break;
    }
  }
}

// The elements are untyped Values, and out holds any elements already read if a later one fails.
bool Reader::read_values(std::vector<Value>& out) {
  out.clear();
  if (!enter_array("a sequence")) return false;
  for (;;) {
    bool more;
    if (!array_next(more)) return false;
    if (!more) return true;
    out.emplace_back();
    if (!read_value_at(out.back())) return false;
  }
}

bool Reader::read_strings(std::vector<std::string>& out) {
  out.clear();
  if (!enter_array("a sequence")) return false;
  for (;;) {
    bool more;
    if (!array_next(more)) return false;
    if (!more) return true;
    // Each element must be a string, or the read fails with "invalid type: ..., expected a
    // string".
    if (!read_string(out.emplace_back())) return false;
  }
}

bool Reader::read_string_map(std::map<std::string, std::string>& out) {
  out.clear();
  if (!enter_object("a map")) return false;
  for (;;) {
    std::string_view key;
    bool more;
    if (!object_next_key(key, more)) return false;
    if (!more) return true;
    // The key may point into scratch_, so it is copied before the colon and value are read. A
    // repeated key reuses its entry, and the last string wins.
    std::string owned(key);
    if (!object_colon()) return false;
    if (!read_string(out[std::move(owned)])) return false;
  }
}

#ifdef __cpp_lib_expected
// The text must be exactly one value plus whitespace, read with the reader's default depth limit.
std::expected<Value, DecodeError> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

#endif

}  // namespace morlith::json
