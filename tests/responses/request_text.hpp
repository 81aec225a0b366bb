// File: responses/request_text.hpp
//
// req(): a Responses request decoded from JSON text for handler tests; a
// text that does not decode fails the test and gives an empty request.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "types/request.hpp"

namespace morlith::responses {

inline ResponsesRequest req(std::string_view body) {
  auto r = ResponsesRequest::decode(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : ResponsesRequest{};
}

}  // namespace morlith::responses
