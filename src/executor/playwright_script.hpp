// File: executor/playwright_script.hpp
//
// The Playwright action script (executor/playwright_action.js), built into
// the program as text and run with `node -e`.
//
// Example:
//   proc::Command cmd{.program = "node", .args = {"-e", std::string(playwright_action_script())}};
#pragma once

#include <string_view>

namespace morlith {

// The whole script text; static storage. Thread-safe.
[[nodiscard]] std::string_view playwright_action_script() noexcept;

}  // namespace morlith
