// File: support/temp_dir.hpp
//
// A fresh temporary directory for a test, removed with everything in it
// when the object goes, and whole-file helpers to fill and read it.
//
// Example:
//   TempDir dir;
//   write_text(dir.path() / "files" / "a.json", "{}");   // creates "files"
//   EXPECT_EQ(read_text(dir.path() / "files" / "a.json"), "{}");
#pragma once

#include <filesystem>
#include <string>

namespace morlith::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// write_text(): writes `text` to `path`, creating missing parent directories.
void write_text(const std::filesystem::path& path, const std::string& text);

// read_text(): the whole file, or "" when it cannot be read.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

}  // namespace morlith::testing
