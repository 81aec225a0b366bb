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

#include <string_view>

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

}  // namespace morlith::log
