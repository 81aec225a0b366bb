// File: stream/log.hpp (internal to the stream module)
//
// The logger of the stream translator, target "morlith::stream".
#pragma once

#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith::stream_detail {

inline spdlog::logger& logger() {
  static spdlog::logger& logger = morlith::log::get("morlith::stream");
  return logger;
}

}  // namespace morlith::stream_detail
