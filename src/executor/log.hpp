// File: executor/log.hpp (internal to the executor module)
//
// The logger of the local executors, target "morlith::executor".
#pragma once

#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith::executor_detail {

inline spdlog::logger& logger() {
  static spdlog::logger& l = morlith::log::get("morlith::executor");
  return l;
}

}  // namespace morlith::executor_detail
