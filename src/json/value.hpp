// File: json/value.hpp
//
// The untyped JSON value of the gateway: null, boolean, number, string, array
// or object. Objects keep their keys in lexicographic byte order, so every
// object built as a Value is written with sorted keys.
//
// Values that come from outside are built by json::parse (json/reader.hpp)
// and written by json::to_string (json/writer.hpp); never by the library's
// own parse() or dump(). Headers that only name the type in declarations
// include json/value_fwd.hpp instead.
//
// Example:
//   json::Value v = json::Value::object();
//   v["type"] = "message";
//   json::to_string(v);  // {"type":"message"}
#pragma once

#include <nlohmann/json.hpp>

namespace morlith::json {

using Value = nlohmann::json;

}  // namespace morlith::json
