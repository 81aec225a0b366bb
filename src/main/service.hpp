// File: main/service.hpp
//
// The service commands that manage one background copy of the gateway:
// `start`, `stop`, `restart`, `status` and `logs`. The copy runs with the
// hidden flag "--daemon", records its process id in "morlith.pid" in the
// data directory and appends its log lines to "morlith.log" beside it.
//
// Which process the PID file names is never taken on trust: the id must lie
// between 2 and 2^31-1 and its process must be our own background copy
// (its command line carries "--daemon" and it runs this same executable).
// Anything else is a stale file, and nothing is signalled. Signals go to
// that one process with kill(2), never to a process group.
//
// Example:
//   switch (*args.command) {
//     case CliCommand::kStop: return stop_service(args.data_dir);
//     case CliCommand::kStatus: print_status(args.data_dir); return {};
//     ...
//   }
//
// Each command prints its result lines on standard output and returns its
// error for the main routine's report. They run on the main thread before
// any server exists and block it (child waits, the 100 ms polls of `stop`,
// the pause of `restart`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/args.hpp"

namespace morlith::startup {

// pid_path(), log_path(): "morlith.pid" and "morlith.log" in `data_dir`.
[[nodiscard]] std::filesystem::path pid_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path log_path(const std::filesystem::path& data_dir);

// read_pid()
//
// The number in the PID file: its text trimmed, then an optional "+" and
// decimal digits up to 4294967295. None for a missing or unreadable file,
// text that is not UTF-8, or anything else in it. Whether the number names
// our copy is is_running()'s question.
[[nodiscard]] std::optional<std::uint32_t> read_pid(const std::filesystem::path& data_dir);

// is_running()
//
// True when `pid` lies between 2 and 2^31-1 and names a live process that is
// our own background copy (see the file comment). A zombie, a process of
// another program or user, 0 and ids of 2^31 or more are not.
[[nodiscard]] bool is_running(std::uint32_t pid);

// stop_service()
//
// Stops the copy named by the PID file: SIGTERM, then up to 50 checks 100 ms
// apart, then SIGKILL while it still runs; deletes the PID file, removes the
// provider entry from the Zorov CLI configuration and prints
// "morlith 已停止 (PID: N)" or "morlith 已强制停止 (PID: N)".
// Fails with "未找到 PID 文件，morlith 可能未在运行" (nothing changed) when
// there is no number; with "PID N 对应的进程已不存在，已清理 PID 文件" when no
// process has the number (the file is deleted and the entry removed first);
// with "PID N 对应的进程不是 morlith 后台进程（PID 文件已过期），已清理 PID 文件"
// when a process of another program has it (the file is deleted, the entry
// stays: it may be a foreground copy's); with the system's error when a
// signal cannot be sent (the file and the entry stay).
[[nodiscard]] Result<void> stop_service(const std::filesystem::path& data_dir);

// start_service_daemon()
//
// Starts the background copy: this executable with "--daemon" followed by
// `arguments` (the program's own arguments after its name) without every
// argument that is exactly "start" or "restart", its standard streams on
// /dev/null, in a session of its own, with our working directory and our
// whole environment (API keys included). Writes its id to the PID file and
// prints "morlith 已启动 (PID: N, 日志: <log file>)"; the copy outlives the
// command. Fails with "morlith 已在运行 (PID: N)" when a copy runs (a stale
// PID file is deleted instead), or with the system's error when the data
// directory cannot be created, the executable cannot be found, the copy
// cannot be started or the PID file cannot be written (then the copy keeps
// running).
[[nodiscard]] Result<void> start_service_daemon(const Args& args, const std::vector<std::string>& arguments);

// restart_service()
//
// When a copy runs: stop_service() (its lines printed, its error dropped)
// and a 500 ms pause. Then start_service_daemon(), whose result it returns.
[[nodiscard]] Result<void> restart_service(const Args& args, const std::vector<std::string>& arguments);

// print_status()
//
// Prints "morlith 正在运行 (PID: N)", "数据目录: <dir>" and "日志文件: <file>"
// when a copy runs, else "morlith 未运行". Never fails.
void print_status(const std::filesystem::path& data_dir);

// follow_logs()
//
// Follows the log file with `tail -f`, its streams those of the terminal,
// in our process group (so Ctrl+C ends both), until it ends. Fails with
// "日志文件不存在: <file>" when the file is missing, with the system's error
// when tail cannot be started, and with "tail 命令退出" when it ends with
// another status than 0.
[[nodiscard]] Result<void> follow_logs(const std::filesystem::path& data_dir);

}  // namespace morlith::startup
