// File: common/read_file.hpp
//
// Reads a whole file into memory, with the system's error on failure.
//
// Example:
//   Result<std::string> text = read_file("mcp.json");
//   // a directory: "Is a directory (os error 21)"
//   // missing:     "No such file or directory (os error 2)"
//
// For whole-file writes see common/atomic_file.hpp.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace morlith {

// read_file()
//
// The file's bytes. Fails with Error::from_errno of the failing open or
// read (no context added: callers say what they were reading). Blocking;
// thread-safe.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace morlith
