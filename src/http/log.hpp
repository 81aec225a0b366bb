// File: http/log.hpp (internal to the http module)
//
// The module's logger, target "morlith::http".
#pragma once

#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith::http::detail {

inline spdlog::logger& log() {
  static spdlog::logger& l = morlith::log::get("morlith::http");
  return l;
}

}  // namespace morlith::http::detail
