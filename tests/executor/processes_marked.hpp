// Test helper of the executor tests: finding the processes a run left
// behind by a marker in their environment.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morlith::testing {

// processes_marked(): the processes whose environment holds `marker` (none
// left means the whole group is gone; a zombie's environment can no longer
// be read).
inline std::vector<int> processes_marked(const std::string& marker) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace morlith::testing
