// File: common/read_file.hpp
//
// Whole-file reads with the system's error text on failure, the read-side
// partner of common/atomic_file.hpp.
//
// Example:
//   Result<std::string> text = read_file(dir / "morlith.pid");
//   if (!text) log.warn("{}", text.error().message());  // "No such file or directory (os error 2)"
//
//   Result<std::string> utf8 = read_utf8_file(path);  // also fails on bytes that are not UTF-8
//
// Blocking: call from the start-up thread or the blocking pool, never from
// a lane. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace morlith {

// read_file()
//
// The bytes of the file at `path`. Fails with the system's text for the
// open or read error (e.g. "Is a directory (os error 21)").
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// read_regular_file()
//
// As read_file(), for a regular file only: anything else (a directory, a
// FIFO, a device) fails at once with "not a regular file", without waiting
// for a writer to open a FIFO. For directories that others may fill.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

// read_utf8_file()
//
// As read_file(), and fails with "stream did not contain valid UTF-8" when
// the bytes are not UTF-8.
[[nodiscard]] Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace morlith
