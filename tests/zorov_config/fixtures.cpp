/*
 * Helpers for tests that depend on HOME and on files under it. TempHome makes a private directory
 * with mkdtemp, points HOME at it, and on destruction restores the earlier HOME and removes the
 * tree. ScopedHome only sets or unsets HOME. Both record the previous HOME through current_home at
 * construction, so an unset HOME is restored as unset rather than as an empty string. The file
 * helpers read, write and stat files for assertions, and records_of shortens captured zorov_config
 * log lines to "<level> <message>".
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace morlith::zorov_config::testing {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> current_home() {
  const char* home = std::getenv("HOME");
  return home ? std::optional<std::string>(home) : std::nullopt;
}

void restore_home(const std::optional<std::string>& previous) {
  if (previous) {
    ::setenv("HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace

TempHome::TempHome() : previous_(current_home()) {
  std::string pattern = (fs::temp_directory_path() / "morlith-home-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
  // std::string; on failure errno is thrown as a system_error.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  dir_ = pattern;
  ::setenv("HOME", dir_.c_str(), 1);
}

TempHome::~TempHome() {
  restore_home(previous_);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

void TempHome::write_config(std::string_view text, mode_t mode) const {
  fs::create_directories(config().parent_path());
  write_file(config(), text);
  // Setting permissions after the write makes the mode exactly `mode` whatever the umask.
  fs::permissions(config(), static_cast<fs::perms>(mode));
}

ScopedHome::ScopedHome(const char* value) : previous_(current_home()) {
  if (value) {
    ::setenv("HOME", value, 1);
  } else {
    ::unsetenv("HOME");
  }
}

ScopedHome::~ScopedHome() { restore_home(previous_); }

// The module's lines become "<level> <message>" ("info", "warning"); a line
// of any other target is kept whole, so that it shows in a mismatch.
std::vector<std::string> records_of(const testing_support::LogCapture& logs) {
  constexpr std::string_view kInfo = "INFO morlith::zorov_config: ";
  constexpr std::string_view kWarn = "WARN morlith::zorov_config: ";
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    if (line.starts_with(kInfo)) {
      out.push_back("info " + line.substr(kInfo.size()));
    } else if (line.starts_with(kWarn)) {
      out.push_back("warning " + line.substr(kWarn.size()));
    } else {
      out.push_back(line);
    }
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps only the permission and special bits, dropping the file-type bits, so results compare
  // directly with literals like 0600.
  return st.st_mode & 07777;
}

ino_t file_inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

}  // namespace morlith::zorov_config::testing
