#include "json/writer.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "common/utf8.hpp"
#include "json/number_text.hpp"
#include "json/plain_text.hpp"
#include "json/value.hpp"

namespace morlith::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_value(std::string& out, const Value& root, int indent_step);

std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint64_t load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

#if defined(__SSE2__)

bool needs_a_look(__m128i v) { return detail::odd_bytes(v) != 0; }
using detail::load128;

// Two words as one vector.
__m128i pair(std::uint64_t low, std::uint64_t high) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

#else

// Whether any of the eight bytes of `w` needs a look of its own: a control
// character, '"', '\\' or a byte of a multi-byte sequence.
constexpr bool needs_a_look(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | w) & kHigh) != 0;
}

bool needs_a_look(std::pair<std::uint64_t, std::uint64_t> w) { return needs_a_look(w.first) || needs_a_look(w.second); }
std::pair<std::uint64_t, std::uint64_t> load128(const char* p) {
  std::uint64_t w[2];
  std::memcpy(w, p, 16);
  return {w[0], w[1]};
}
std::pair<std::uint64_t, std::uint64_t> pair(std::uint64_t low, std::uint64_t high) { return {low, high}; }

#endif

// Whether every byte of `s` is written as it stands. A text of up to 16
// bytes is read as two words (overlapping, or padded with spaces), a longer
// one 16 bytes at a time, the last block overlapping the one before it.
bool all_plain(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      if (needs_a_look(load128(p + i))) return false;
    }
    return !needs_a_look(load128(p + n - 16));
  }
  if (n >= 8) return !needs_a_look(pair(load64(p), load64(p + n - 8)));
  constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
  if (n >= 4) return !needs_a_look(pair(load32(p) | load32(p + n - 4) << 32, kSpaces));
  if (n == 0) return true;
  const auto byte = [](char c) { return static_cast<std::uint64_t>(static_cast<unsigned char>(c)); };
  return !needs_a_look(pair((kSpaces << 24) | byte(p[0]) | byte(p[n / 2]) << 8 | byte(p[n - 1]) << 16, kSpaces));
}

// The length of the prefix of `s` that is written as it stands.
std::size_t plain_prefix(std::string_view s) { return detail::plain_run(s.data(), s.data() + s.size()); }

// Appends `before` unless it is 0, then `s` quoted, then `after` unless it
// is 0. A text with nothing to escape (nearly every key and most values)
// goes in as one write at the end of `out`.
void append_quoted(std::string& out, std::string_view s, char before, char after) {
  if (all_plain(s)) {
    const std::size_t at = out.size();
    const std::size_t size = s.size() + 2 + (before != 0) + (after != 0);
    // The string hands over its room, grown if need be; what is returned is
    // its new length (the room it hands over can be larger than asked).
    out.resize_and_overwrite(at + size, [&](char* d, std::size_t) {
      char* w = d + at;
      if (before) *w++ = before;
      *w++ = '"';
      std::memcpy(w, s.data(), s.size());
      w += s.size();
      *w++ = '"';
      if (after) *w = after;
      return at + size;
    });
    return;
  }
  std::size_t i = plain_prefix(s);
  out.reserve(out.size() + s.size() + 4);
  if (before) out += before;
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (detail::plain_byte(c)) {
      i += plain_prefix(s.substr(i));
      continue;
    }
    if (c >= 0x80) {
      bool complete;
      const std::size_t n = utf8_sequence_at(s, i, complete);
      if (!complete) {
        flush();
        out += "\xEF\xBF\xBD";
        run = i + n;
      }
      i += n;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    run = ++i;
  }
  flush();
  out += '"';
  if (after) out += after;
}

}  // namespace

void append_string(std::string& out, std::string_view s) { append_quoted(out, s, 0, 0); }

void Writer::key(std::string_view k) {
  append_quoted(out_, k, need_comma_ ? ',' : 0, ':');
  need_comma_ = false;
}

void Writer::string(std::string_view s) {
  append_quoted(out_, s, need_comma_ ? ',' : 0, 0);
  need_comma_ = true;
}

void Writer::u64(std::uint64_t v) {
  sep();
  out_ += std::to_string(v);
}

void Writer::i64(std::int64_t v) {
  sep();
  out_ += std::to_string(v);
}

void Writer::f64(double v) {
  sep();
  append_f64(out_, v);
}

void Writer::value(const Value& v) {
  sep();
  write_value(out_, v, 0);
}

void append_value(std::string& out, const Value& v) { write_value(out, v, 0); }

std::string to_string(const Value& v) {
  // Written into a buffer the thread keeps, then copied once at its size:
  // growing a fresh string from empty would allocate and copy at every
  // doubling. A large text leaves with the buffer instead of being copied.
  constexpr std::size_t kCopyUpTo = 64 * 1024;
  thread_local std::string scratch;
  scratch.clear();
  write_value(scratch, v, 0);
  if (scratch.size() > kCopyUpTo) return std::exchange(scratch, std::string());
  return scratch;
}

std::string to_string_pretty(const Value& v) {
  std::string out;
  write_value(out, v, 2);
  return out;
}

namespace {

void write_scalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get_ref<const Value::boolean_t&>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get_ref<const Value::number_integer_t&>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get_ref<const Value::number_unsigned_t&>()); break;
    case Value::value_t::number_float: append_f64(out, v.get_ref<const Value::number_float_t&>()); break;
    case Value::value_t::string: append_string(out, v.get_ref<const Value::string_t&>()); break;
    default: out += "null"; break;  // binary and discarded values have no JSON form
  }
}

// Writes without recursion: one frame per open container.
void write_value(std::string& out, const Value& root, int indent_step) {
  using ObjIt = Value::object_t::const_iterator;
  using ArrIt = Value::array_t::const_iterator;
  struct Frame {
    std::variant<std::pair<ObjIt, ObjIt>, std::pair<ArrIt, ArrIt>> range;
    bool first = true;
  };
  // The frames of the open containers, kept by the thread between calls
  // (this function calls nothing that writes JSON in turn).
  thread_local std::vector<Frame> stack;
  stack.clear();
  auto newline = [&](std::size_t depth) {
    if (indent_step == 0) return;
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent_step), ' ');
  };
  // Opens `v` when it is a non-empty container, else writes it whole.
  auto emit = [&](const Value& v) {
    if (v.is_object()) {
      const auto& o = v.get_ref<const Value::object_t&>();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      stack.push_back(Frame{std::pair{o.begin(), o.end()}});
    } else if (v.is_array()) {
      const auto& a = v.get_ref<const Value::array_t&>();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      stack.push_back(Frame{std::pair{a.begin(), a.end()}});
    } else {
      write_scalar(out, v);
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* next = nullptr;
    bool is_object = f.range.index() == 0;
    if (is_object) {
      auto& [it, end] = std::get<0>(f.range);
      if (it != end) {
        if (!f.first) out += ',';
        f.first = false;
        newline(stack.size());
        append_string(out, it->first);
        out += indent_step ? ": " : ":";
        next = &it->second;
        ++it;
      }
    } else {
      auto& [it, end] = std::get<1>(f.range);
      if (it != end) {
        if (!f.first) out += ',';
        f.first = false;
        newline(stack.size());
        next = &*it;
        ++it;
      }
    }
    if (next) {
      emit(*next);  // may invalidate f
      continue;
    }
    stack.pop_back();
    newline(stack.size());
    out += is_object ? '}' : ']';
  }
}

}  // namespace
}  // namespace morlith::json
