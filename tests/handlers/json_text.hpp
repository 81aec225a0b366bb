// Test helper of the handler tests: JSON text written in a test, parsed.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace morlith::testing {

// json_of(): `text` parsed; a failed check and a null value when it is not JSON.
inline json::Value json_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace morlith::testing
