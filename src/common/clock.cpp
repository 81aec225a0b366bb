/*
 * Reads the system clock as whole seconds, clamping a time before the epoch to 0 because the
 * result is unsigned.
 */
#include "common/clock.hpp"

#include <chrono>

namespace morlith {

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace morlith
