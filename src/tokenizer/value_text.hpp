// File: tokenizer/value_text.hpp
//
// The text pieces of a JSON value (request input items, message content),
// in document order: strings themselves, and of each object its "text"
// when that is a string, then whatever its "content" holds. Other keys,
// null, booleans and numbers give nothing.
//
// Example:
//   std::vector<std::string> out;
//   collect_value_text(parse(R"([1,"a",{"text":"b","content":[{"text":"c"},"d"]},null])"), out);
//   // out == {"a", "b", "c", "d"}
#pragma once

#include <string>
#include <vector>

#include "json/value.hpp"

namespace morlith {

// collect_value_text()
//
// Appends the text pieces of `value` to `out`. Any nesting depth; never
// fails. Thread-safe for a value no other thread changes.
void collect_value_text(const json::Value& value, std::vector<std::string>& out);

}  // namespace morlith
