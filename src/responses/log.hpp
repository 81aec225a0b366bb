// File: responses/log.hpp (internal to the responses module)
//
// The loggers of the create-response service. The entry, the blocking path
// and the background jobs log under "morlith::handlers", the live stream
// and the cache replay under "morlith::stream": the targets that log
// filters in MORLITH_LOG name.
#pragma once

#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith::responses {

inline spdlog::logger& logger() {
  static spdlog::logger& logger = morlith::log::get("morlith::handlers");
  return logger;
}

inline spdlog::logger& stream_logger() {
  static spdlog::logger& logger = morlith::log::get("morlith::stream");
  return logger;
}

}  // namespace morlith::responses
