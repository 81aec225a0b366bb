// File: common/read_file.hpp
//
// read_file(): the whole content of a file as bytes, read with one
// allocation of the file's size (large files are read without regrowing).
//
// Example:
//   Result<std::string> bytes = read_file(dir / "file_1.bin");
//   if (!bytes) log(bytes.error().message());  // "No such file or directory (os error 2)"
//
// See common/atomic_file.hpp for the way back.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace morlith {

// read_file()
//
// Success: every byte of the file at `path`. Failure: the system's error
// text of the failed open or read ("Is a directory (os error 21)"), with no
// context added. Blocking; thread-safe.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace morlith
