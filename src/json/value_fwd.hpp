// File: json/value_fwd.hpp
//
// Names json::Value (json/value.hpp) without its definition, for headers
// that only take, return or point to values in declarations. Code that
// builds, reads or copies values includes json/value.hpp.
//
// Example:
//   #include "json/value_fwd.hpp"
//   void write_item(const json::Value& item);   // defined in a .cpp
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace morlith::json {

using Value = nlohmann::json;

}  // namespace morlith::json
