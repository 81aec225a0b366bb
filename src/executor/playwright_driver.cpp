// Where node finds the Playwright driver for the action script.

#include <cstdlib>
#include <string>

#include "executor/playwright_script.hpp"

#ifndef MORLITH_NODE_MODULES_DIR
#define MORLITH_NODE_MODULES_DIR ""
#endif

namespace morlith {
namespace {

constexpr const char* kProbeVariable = "MORLITH_PLAYWRIGHT_PROBE";

// NODE_PATH with the npm modules that set-up installs added, so that node
// finds Playwright wherever the gateway runs.
std::string node_path() {
  std::string path;
  if (const char* inherited = std::getenv("NODE_PATH")) path = inherited;
  const std::string_view ours = MORLITH_NODE_MODULES_DIR;
  if (ours.empty()) return path;
  if (!path.empty()) path += ':';
  path += ours;
  return path;
}

}  // namespace

proc::Command playwright_command() {
  proc::Command command{.program = "node", .args = {"-e", std::string(playwright_action_script())}};
  if (std::string path = node_path(); !path.empty()) command.env["NODE_PATH"] = std::move(path);
  command.env_remove.emplace_back(kProbeVariable);
  return command;
}

proc::Command playwright_probe_command() {
  proc::Command command = playwright_command();
  command.env_remove.clear();
  command.env[kProbeVariable] = "1";
  return command;
}

}  // namespace morlith
