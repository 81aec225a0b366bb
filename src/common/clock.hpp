// clock.hpp
//
// Wall-clock time stamps as the gateway writes them: whole seconds since the
// Unix epoch.
//
// Example:
//   obj["created_at"] = unix_now_secs();
#pragma once

#include <cstdint>

namespace morlith {

// unix_now_secs()
//
// Returns the whole seconds elapsed since 1970-01-01T00:00:00Z, or 0 when the
// system clock reads earlier than that. Never fails. Thread-safe.
[[nodiscard]] uint64_t unix_now_secs();

}  // namespace morlith
