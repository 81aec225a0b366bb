// File: main/logging.hpp
//
// The program's log output and its PID file.
//
// In the foreground the lines go to standard output; the background copy
// (--daemon) creates its data directory, appends its lines to
// "morlith.log" there and records its process id in "morlith.pid". Colours
// only on a terminal and unless NO_COLOR is set to a non-empty value (so
// the log file and redirected output hold plain text); level filter from
// MORLITH_LOG, else "morlith=info" (see log/setup.hpp). The lines are
// written by a thread of their own (log/output_queue.hpp).
//
// Example:
//   MORLITH_TRY(set_up_logging(args.data_dir, args.daemon));
//   ... serve ...
//   remove_own_pid_file(args.data_dir, getpid());
//
// Call set_up_logging() once, on the main thread, before other threads log.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/error.hpp"

namespace morlith::startup {

inline constexpr const char* kLogFileName = "morlith.log";
inline constexpr const char* kPidFileName = "morlith.pid";

// set_up_logging()
//
// Installs the log output described above. Fails only in the background:
// with the system's error when the data directory cannot be created, the
// log file cannot be opened, or the PID file cannot be written (the output
// is installed by then).
[[nodiscard]] Result<void> set_up_logging(const std::filesystem::path& data_dir, bool background);

// write_pid_file()
//
// Replaces `data_dir`/morlith.pid by `pid` in decimal, without a line end.
[[nodiscard]] Result<void> write_pid_file(const std::filesystem::path& data_dir, pid_t pid);

// remove_own_pid_file()
//
// Deletes `data_dir`/morlith.pid when it holds exactly `pid`; a file of
// another process (a background copy still running) stays. Returns true
// when it deleted the file. Failures are ignored.
bool remove_own_pid_file(const std::filesystem::path& data_dir, pid_t pid);

}  // namespace morlith::startup
