#include "app/app_state.hpp"

namespace morlith {

std::uint64_t AppState::uptime_secs(std::chrono::steady_clock::time_point now) const {
  if (now <= started_at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count());
}

}  // namespace morlith
