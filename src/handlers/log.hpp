// File: handlers/log.hpp (internal to the handlers module)
//
// The logger of the handlers, target "morlith::handlers".
#pragma once

#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith::handlers {

inline spdlog::logger& logger() {
  static spdlog::logger& logger = morlith::log::get("morlith::handlers");
  return logger;
}

}  // namespace morlith::handlers
