// File: json/describe.hpp
//
// describe_value(): how decoder messages tell a JSON value that was found:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"text\"", "sequence" or "map". For decoders that work on an
// untyped value rather than on text (messages then carry no position).
#pragma once

#include <string>
#include <string_view>

#include "json/value_fwd.hpp"

namespace morlith::json {

[[nodiscard]] std::string describe_value(const Value& v);

// describe_string(): the found-value text of a string, quoted with the
// escapes of a debug print.
[[nodiscard]] std::string describe_string(std::string_view s);

}  // namespace morlith::json
