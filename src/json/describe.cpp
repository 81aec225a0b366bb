/*
 * Renders a JSON value as the "found" phrase of decoder messages. Scalars carry their value, and
 * containers carry only their kind. Strings go through describe_string(), which quotes and escapes
 * them, and floats use the plain decimal form from describe_f64().
 */
#include "json/describe.hpp"

#include "json/reader.hpp"
#include "json/value.hpp"

namespace morlith::json {

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // The byte is read as unsigned, so bytes from 0x80 on reach the default branch and are copied
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + describe_f64(v.get<double>()) + "`";
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    // Any value kind not listed above falls through to "unit value".
    default: return "unit value";
  }
}

}  // namespace morlith::json
