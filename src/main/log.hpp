// File: main/log.hpp (internal to the program's start-up)
//
// The logger of the start-up, the serving loop and the service commands,
// target "morlith".
#pragma once

#include <spdlog/logger.h>

#include "log/log.hpp"

namespace morlith::startup {

inline spdlog::logger& log() {
  static spdlog::logger& l = morlith::log::get("morlith");
  return l;
}

}  // namespace morlith::startup
