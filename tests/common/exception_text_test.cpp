/*
 * Checks that exception_text gives what() for standard exceptions, fixed wording for other thrown
 * types, and fixed wording for a null pointer.
 */
#include "common/exception_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace morlith {
namespace {

TEST(ExceptionText, WhatOrAPlaceholder) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
  // A thrown int has no what(), so the fixed unknown text is returned.
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
  EXPECT_EQ(exception_text(nullptr), "no exception");
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    EXPECT_EQ(exception_text(std::current_exception()), "index 7");
  }
}

}  // namespace
}  // namespace morlith
