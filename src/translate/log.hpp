// File: translate/log.hpp (internal to the translate module)
//
// The module's logger, target "morlith::translate".
#pragma once

#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith::translate::detail {

inline spdlog::logger& log() {
  static spdlog::logger& l = morlith::log::get("morlith::translate");
  return l;
}

}  // namespace morlith::translate::detail
