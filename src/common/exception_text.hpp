// File: common/exception_text.hpp
//
// The text of a caught exception, for the last-resort catches that log what
// ended a coroutine or a handler:
//   catch (...) { log().error("handler failed: {}", exception_text(std::current_exception())); }
#pragma once

#include <exception>
#include <string>

namespace morlith {

// exception_text()
//
// what() of the exception held by `e` when it is a std::exception; "unknown
// exception" for any other exception, and "no exception" for a null `e`.
// Never throws anything but std::bad_alloc.
[[nodiscard]] std::string exception_text(const std::exception_ptr& e);

}  // namespace morlith
