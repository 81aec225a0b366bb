// File: log/compiled.hpp
//
// info_later() for a format compiled with FMT_COMPILE. The lines every
// request logs use it: their formats are parsed when the program is built,
// not each time a line is written. Otherwise it is log::info_later() (see
// log/log.hpp): the same deferral, the same time and order.
//
// Example:
//   log::info_later(log(), FMT_COMPILE("\u2192 {} msgs={}"), model, count);
#pragma once

#include <fmt/compile.h>

#include <utility>

#include "log/log.hpp"

namespace morlith::log {

template <class Format, class... Args>
  requires fmt::detail::is_compiled_string<Format>::value
void info_later(spdlog::logger& logger, const Format& format, Args&&... args) {
  detail::info_later_with(
      logger,
      [format](fmt::memory_buffer& out, const auto&... values) {
        fmt::format_to(fmt::appender(out), format, values...);
      },
      std::forward<Args>(args)...);
}

}  // namespace morlith::log
