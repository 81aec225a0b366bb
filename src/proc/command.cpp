/*
 * Builds the inputs a spawn needs from a Command: the child's environment, the process's own
 * environment and the program's resolved path. child_environment() filters the inherited entries
 * and then appends the overlay, and find_program() searches a PATH value or a fixed default.
 */
#include "proc/command.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

extern char** environ;

namespace morlith::proc {
namespace {

// Used when the child's environment has no PATH entry.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// An entry without '=' yields the whole text as its name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> child_environment(const Command& command, const std::vector<std::string>& inherited) {
  auto removed = [&](std::string_view name) {
    // Removing overlay names from the inherited list makes each overlaid name appear exactly once
    // in the result.
    if (command.env.contains(std::string(name))) return true;  // replaced by the overlay below
    if (std::ranges::find(command.env_remove, name) != command.env_remove.end()) return true;
    return !command.keep_api_keys && std::ranges::find(kApiKeyVariables, name) != kApiKeyVariables.end();
  };
  std::vector<std::string> out;
  if (!command.clear_env) {
    for (const std::string& entry : inherited) {
      if (entry.find('=') == std::string::npos || removed(name_of(entry))) continue;
      out.push_back(entry);
    }
  }
  // Appended after the inherited entries, in the map's sorted key order.
  for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::expected<std::filesystem::path, int> find_program(std::string_view program,
                                                       std::optional<std::string_view> path) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  std::string_view rest = path.value_or(kDefaultPath);
  bool refused = false;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty PATH entries are skipped, e.g. "::/bin" tries only "/bin".
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      std::error_code ec;
      if (candidate.is_relative()) candidate = std::filesystem::absolute(candidate, ec);
      if (!ec && std::filesystem::is_regular_file(candidate, ec)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        refused = true;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // EACCES only when a matching file existed in some entry but none was executable.
  return std::unexpected(refused ? EACCES : ENOENT);
}

}  // namespace morlith::proc
