// File: log/log.hpp
//
// Module loggers. Every module logs through the logger of its own module
// path below "morlith" ("morlith::stream", "morlith::executor", ...); the
// path is the line's target, which the level filter matches against (see
// log/setup.hpp: "morlith=info" passes INFO and above of every module).
// Until the program installs its output, every event is discarded, so the
// loggers can be taken at any time, even during static initialisation.
//
// Example:
//   namespace {
//   spdlog::logger& log() {
//     static spdlog::logger& l = morlith::log::get("morlith::stream");
//     return l;
//   }
//   }  // namespace
//   log().info("upstream finished in={} out={}", in, out);
//   log().warn("retrying after status {} attempt={}", status, attempt);
//
// Named fields go into the message as name=value pairs after the text.
// spdlog's default logger (spdlog::info(...)) is the logger of the target
// "morlith" once route_default_logger() has run (the program does so at
// start), so older call sites keep working.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <spdlog/logger.h>

namespace morlith::log {

// get()
//
// The logger of the module path `target`: created on the first call and
// never destroyed, so the reference stays valid for the process. Its level
// follows the installed filter. Thread-safe.
[[nodiscard]] spdlog::logger& get(std::string_view target);

// route_default_logger()
//
// Makes spdlog's default logger the logger of the target "morlith", so that
// calls like spdlog::info(...) follow the installed output and filter (and
// are discarded before one is installed). Call once at start, before other
// threads log. Idempotent.
void route_default_logger();

namespace detail {

// Whether the calling thread holds its lines (log/setup.hpp: HeldLines) for
// the installed sink, which holds them (an FdSink).
[[nodiscard]] bool holding();
[[nodiscard]] bool sink_holds_lines();
// Keeps `line` to be logged before the calling thread's next line or at its
// next flush, whichever comes first.
void defer(std::function<void()> line);

// An argument as a deferred line keeps it: text as a std::string of its own.
template <class T>
auto kept(T&& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    return D(std::forward<T>(value));
  }
}

}  // namespace detail

// info_later()
//
// Logs an INFO line as logger.info() would, except on a thread that holds
// its lines for the installed FdSink (the lanes do): there the line is
// formatted only when the thread logs its next line or flushes, so the
// formatting is not in the way of the work that logs it (a request on its
// way upstream, an answer on its way to the client). The line keeps the
// time of the call and its place among the thread's lines; the arguments
// are copied (text as a std::string), so they may go before the line is
// written. Elsewhere the line is logged at once.
//
// Example:
//   log::info_later(log(), "\u2192 {} msgs={}", model, count);
namespace detail {

// info_later() with the line's message made by `write(buffer, values...)`
// from the arguments (or the copies a deferred line keeps of them).
template <class Write, class... Args>
void info_later_with(spdlog::logger& logger, Write write, Args&&... args) {
  if (!logger.should_log(spdlog::level::info)) return;
  const auto log = [&logger, write](spdlog::log_clock::time_point time, const auto&... values) {
    fmt::memory_buffer message;
    write(message, values...);
    logger.log(time, spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
  };
  if (!holding()) {
    log(spdlog::log_clock::now(), args...);
    return;
  }
  defer([log, time = spdlog::log_clock::now(), values = std::make_tuple(kept(std::forward<Args>(args))...)] {
    std::apply([&](const auto&... v) { log(time, v...); }, values);
  });
}

}  // namespace detail

template <class... Args>
void info_later(spdlog::logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view text = format;
  detail::info_later_with(
      logger,
      [text](fmt::memory_buffer& out, const auto&... values) {
        fmt::vformat_to(fmt::appender(out), text, fmt::make_format_args(values...));
      },
      std::forward<Args>(args)...);
}

}  // namespace morlith::log
