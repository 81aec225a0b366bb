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

#include <tuple>
#include <utility>

#include "log/log.hpp"

namespace morlith::log {

template <class Format, class... Args>
  requires fmt::detail::is_compiled_string<Format>::value
void info_later(spdlog::logger& logger, const Format& format, Args&&... args) {
  if (!logger.should_log(spdlog::level::info)) return;
  const auto write = [&logger, format](spdlog::log_clock::time_point time, const auto&... values) {
    fmt::memory_buffer message;
    fmt::format_to(fmt::appender(message), format, values...);
    logger.log(time, spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
  };
  if (!detail::holding()) {
    write(spdlog::log_clock::now(), args...);
    return;
  }
  detail::defer([write, time = spdlog::log_clock::now(),
                 values = std::make_tuple(detail::kept(std::forward<Args>(args))...)] {
    std::apply([&](const auto&... v) { write(time, v...); }, values);
  });
}

}  // namespace morlith::log
