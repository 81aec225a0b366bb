// File: validate/validate.hpp
//
// The start-up diagnostics of the settings: validate() looks at the final
// settings once, before the shared state is built, and returns its findings
// in a fixed order. An error names a setting that will not work as
// configured; a warning is a doubt or a plain note. Nothing here ever stops
// the start-up or changes the settings; the program logs each finding.
//
// The checks, in order, each with its category word:
//   "data_dir"           the data directory can be created and is a directory
//   "computer_executor"  the backend keyword is known; for Playwright, node
//                        runs and can load the driver as the action script
//                        does ("playwright", else "playwright-core"), and the
//                        state directory can be created; for browser-use,
//                        the bridge variables MORLITH_BROWSER_USE_BRIDGE_URL
//                        and MORLITH_BROWSER_USE_BRIDGE_COMMAND are set and
//                        plausible, the command's first word is on PATH
//   "mcp_executor"       the MCP configuration (inline JSON or a .json file)
//                        names servers with commands found on PATH, with
//                        notes on read-only mode and sensitive paths
//   "file_search"        the upload directory pairs every ".json" metadata
//                        file with its ".bin" content, and a summary; a
//                        regular ".bin" under an id the file store makes is
//                        left to the store, which loads it or, when no
//                        metadata names it, removes it at start with its own
//                        log line (files/file_store.hpp)
//
// Side effects: creates the data directory and, for the Playwright backend,
// the Playwright state directory; runs "node" and "which" as probes (with
// the API-key variables removed from their environment), one after another,
// each waited for without a time-out. URLs in findings are shown without
// user name or password.
//
// Example:
//   for (const validate::Diagnostic& d : validate::validate(args)) {
//     if (d.is_error) log.error("配置诊断 [错误]: {} category={}", d.message, d.category);
//   }
//
// Blocking (file system and child processes): call it from the start-up
// thread, never from a lane. Thread-safe otherwise (it keeps no state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/args.hpp"
#include "json/value.hpp"

namespace morlith::validate {

// One finding.
struct Diagnostic {
  std::string message;        // the text shown to the user
  std::string_view category;  // "data_dir", "computer_executor", "mcp_executor" or "file_search"
  bool is_error = false;      // else a warning

  bool operator==(const Diagnostic&) const = default;
};

inline constexpr std::string_view kDataDir = "data_dir";
inline constexpr std::string_view kComputerExecutor = "computer_executor";
inline constexpr std::string_view kMcpExecutor = "mcp_executor";
inline constexpr std::string_view kFileSearch = "file_search";

// validate()
//
// Runs the four checks above on `args` (it reads `data_dir`,
// `computer_executor`, `playwright_state_dir` and `mcp_executor_config`, and
// the two bridge variables of the process environment) and returns the
// findings in order; empty when there is nothing to report. Never fails: a
// probe that cannot be started counts as a failed probe.
[[nodiscard]] std::vector<Diagnostic> validate(const Args& args);

// check_mcp_server_config()
//
// Appends the findings for one JSON value of the MCP configuration: a value
// with a non-empty string "command" is one server, labelled "(未命名)";
// another object maps labels to servers, checked in ascending byte order of
// the labels; anything else adds nothing.
void check_mcp_server_config(const json::Value& value, std::vector<Diagnostic>& list);

// check_single_mcp_server()
//
// Appends the findings for the server `server` labelled `label`: a missing
// command (error), a command not on PATH, the read-only note and the
// sensitive-path note on its arguments (warnings).
void check_single_mcp_server(std::string_view label, const json::Value& server, std::vector<Diagnostic>& list);

}  // namespace morlith::validate
