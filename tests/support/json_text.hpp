// File: support/json_text.hpp
//
// json_of(): JSON text written in a test, parsed. Text that does not parse
// fails the test and gives null.
//
// Example:
//   EXPECT_EQ(object, json_of(R"({"status":"completed"})"));
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace morlith::testing {

inline json::Value json_of(std::string_view text) {
  auto value = json::parse(text);
  if (!value) ADD_FAILURE() << "bad test JSON: " << text;
  return value ? std::move(*value) : json::Value();
}

}  // namespace morlith::testing
