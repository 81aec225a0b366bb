// File: json/record.hpp
//
// decode_record(): the shared walk of a typed record, given either as a JSON
// object (keys matched exactly, unknown keys skipped, a repeated known key
// failing with "duplicate field", missing required ones with "missing
// field") or as its positional form, a JSON array of the field values in
// declared order.
//
// Example:
//   constexpr std::string_view kFields[] = {"role", "content"};
//   constexpr json::RecordShape kShape{"ChatMessage", kFields, 2, 0b01};
//   bool ok = json::decode_record(r, kShape, [&](std::size_t i) {
//     switch (i) {
//       case 0: return r.read_string(msg.role);
//       default: return read_optional(r, msg.content, ...);
//     }
//   });
//
// The field callback reads exactly one value at the reader's position and
// returns false (with the reader's error set) on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace morlith::json {

struct RecordShape {
  std::string_view name;                     // e.g. "ChatMessage"
  std::span<const std::string_view> fields;  // declared order, at most 64
  std::size_t positional_required;           // leading array elements that must be present
  std::uint64_t required;                    // bit i: field i must appear in the object form

  [[nodiscard]] std::size_t index_of(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) return i;
    }
    return fields.size();
  }
};

namespace detail {
std::string struct_expectation(const RecordShape& shape);         // "struct X"
std::string length_expectation(const RecordShape& shape);         // "struct X with N elements"
}  // namespace detail

template <class F>
[[nodiscard]] bool decode_record(Reader& r, const RecordShape& shape, F&& field) {
  const char c = r.peek();
  if (c == '{') {
    if (!r.enter_object({})) return false;
    std::uint64_t seen = 0;
    for (;;) {
      std::string_view key;
      bool more;
      if (!r.object_next_key(key, more)) return false;
      if (!more) break;
      const std::size_t i = shape.index_of(key);
      if (i == shape.fields.size()) {
        if (!r.object_colon() || !r.skip_value()) return false;
        continue;
      }
      if ((seen >> i) & 1) return r.fail_duplicate_field(shape.fields[i]);
      seen |= std::uint64_t{1} << i;
      if (!r.object_colon() || !field(i)) return false;
    }
    const std::uint64_t missing = shape.required & ~seen;
    if (missing != 0) {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if ((missing >> i) & 1) return r.fail_missing_field(shape.fields[i]);
      }
    }
    return true;
  }
  if (c == '[') {
    if (!r.enter_array({})) return false;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      bool more;
      if (!r.array_next(more)) return false;
      if (!more) {
        if (i < shape.positional_required) return r.fail_invalid_length(i, detail::length_expectation(shape));
        return true;
      }
      if (!field(i)) return false;
    }
    return r.array_end_exact();
  }
  return r.fail_invalid_type(detail::struct_expectation(shape));
}

// read_optional()
//
// null gives an absent field; anything else is read into the optional by
// `read(T&)`.
template <class T, class F>
[[nodiscard]] bool read_optional(Reader& r, std::optional<T>& out, F&& read) {
  bool was_null;
  if (!r.consume_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  return read(out.emplace());
}

// read_optional_string(), read_optional_u32()
//
// The optional fields most records have: null or a string, null or a count.
[[nodiscard]] inline bool read_optional_string(Reader& r, std::optional<std::string>& out) {
  return read_optional(r, out, [&](std::string& s) { return r.read_string(s); });
}
[[nodiscard]] inline bool read_optional_u32(Reader& r, std::optional<std::uint32_t>& out) {
  return read_optional(r, out, [&](std::uint32_t& v) { return r.read_u32(v); });
}

}  // namespace morlith::json
