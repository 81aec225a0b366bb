// File: tui/checks.hpp
//
// The menu's quick check: thirteen judgements of the current texts (upstream
// URL, API key, port, directories, model map, token-anomaly numbers, vision
// model, body limit, Chinese thinking, the two executors, uploaded files),
// each a pass, a warning or a failure with a message. The checks only look:
// they change nothing and keep nothing.
//
// Example:
//   for (const CheckResult& r : run_health_checks(state, probe_playwright))
//     show(r.status, r.name, r.message);
//   // e.g. {"服务端口", "端口 80 需要 root 权限", CheckStatus::kWarn}
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tui/state.hpp"

namespace morlith::tui {

enum class CheckStatus : std::uint8_t { kOk, kWarn, kFail };

struct CheckResult {
  std::string name;
  std::string message;
  CheckStatus status = CheckStatus::kOk;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// Answers whether node can load the Playwright driver; asked only while the
// computer executor is "playwright".
using PlaywrightProbe = std::function<bool()>;

// probe_playwright()
//
// Runs the action script's driver probe (playwright_probe_command(), which
// loads the driver exactly as an action does) with its output captured and
// waits for it: true when it started and exited with status 0. Blocks for
// as long as node runs. Thread-safe.
[[nodiscard]] bool probe_playwright();

// run_health_checks()
//
// The thirteen results, always in the same order. Reads the file system
// (the data and prompts directories, "files" in the data directory, an MCP
// configuration file's existence) and may call `probe`. Never fails.
[[nodiscard]] std::vector<CheckResult> run_health_checks(const TuiAppState& state,
                                                         const PlaywrightProbe& probe);

}  // namespace morlith::tui
