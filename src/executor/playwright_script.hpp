// File: executor/playwright_script.hpp
//
// The Playwright action script (executor/playwright_action.js), built into
// the program as text and run with `node -e`, and the commands that run it:
// for an action, and as the probe of whether node can load its driver.
//
// Example:
//   proc::Command cmd = playwright_command();
//   cmd.env["MORLITH_COMPUTER_ACTION"] = R"({"type":"screenshot"})";
//   bool usable = proc::capture(playwright_probe_command()).value().status.success();
#pragma once

#include <string_view>

#include "proc/command.hpp"

namespace morlith {

// The whole script text; static storage. Thread-safe.
[[nodiscard]] std::string_view playwright_action_script() noexcept;

// playwright_command()
//
// `node -e <script>`, with NODE_PATH holding the inherited NODE_PATH and,
// after it, the npm modules the build names (MORLITH_NODE_MODULES_DIR):
// where the script loads "playwright", else "playwright-core". The probe
// variable is removed, so the child runs the action. Reads the environment.
[[nodiscard]] proc::Command playwright_command();

// playwright_probe_command()
//
// The same command with MORLITH_PLAYWRIGHT_PROBE=1: the script loads its
// driver exactly as for an action, then exits 0 without starting a
// browser; it exits 1 when the driver cannot be loaded. Reads the
// environment.
[[nodiscard]] proc::Command playwright_probe_command();

}  // namespace morlith
