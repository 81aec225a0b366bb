// Fixtures of the provider-entry tests: a temporary HOME and a capture of
// the module's log lines.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.hpp"

namespace morlith::zorov_config::testing {

// Points HOME at a fresh temporary directory while alive; restores HOME and
// deletes the directory afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config() const { return dir_ / ".zorov" / "config.toml"; }
  // The gateway's data directory (not created).
  std::filesystem::path data_dir() const { return dir_ / ".morlith"; }

  // Creates .zorov and config.toml holding `text` with exactly `mode`.
  void write_config(std::string_view text, mode_t mode = 0600) const;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> previous_;
};

// Sets or unsets HOME while alive.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The lines `logs` captured, those of the target "morlith::zorov_config"
// as "<level> <message>" (levels "info", "warning"); a message keeps its
// own line breaks.
std::vector<std::string> records_of(const testing_support::LogCapture& logs);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);
mode_t file_mode(const std::filesystem::path& path);
ino_t file_inode(const std::filesystem::path& path);

}  // namespace morlith::zorov_config::testing
