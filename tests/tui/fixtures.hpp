// Shared helpers of the menu tests: a temporary directory and a state built
// from built-in settings whose data directory lies inside it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "config/args.hpp"
#include "tui/state.hpp"

namespace morlith::tui::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morlith-tui-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Built-in settings with the data directory `data_dir`.
inline Args settings_in(const std::filesystem::path& data_dir) {
  Args a;
  a.data_dir = data_dir;
  return a;
}

}  // namespace morlith::tui::testing
