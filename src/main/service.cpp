#include "main/service.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "main/log.hpp"
#include "main/logging.hpp"
#include "proc/child.hpp"
#include "zorov_config/zorov_config.hpp"

namespace morlith::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kStopChecks = 50;
constexpr auto kStopPause = 100ms;
constexpr auto kRestartPause = 500ms;
constexpr std::string_view kDaemonFlag = "--daemon";
constexpr std::string_view kDeletedMark = " (deleted)";

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The file a process runs, from its /proc link; a file replaced since the
// process started (an upgrade) carries the " (deleted)" mark, which is
// dropped. None when the link cannot be read (gone, a zombie, another
// user's process).
std::optional<std::string> executable_of(const std::string& proc_dir) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink((proc_dir + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
  return path;
}

// Whether an argument after the program name is exactly "--daemon".
bool carries_daemon_flag(const std::string& proc_dir) {
  auto cmdline = read_file(proc_dir + "/cmdline");
  if (!cmdline) return false;
  std::string_view rest(*cmdline);
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view arg = rest.substr(0, end);
    if (!first && arg == kDaemonFlag) return true;
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Whether any process has the id; ids that are not a single process's (0,
// 1, negative as pid_t) count as none.
bool any_process(std::uint32_t pid) {
  return pid >= 2 && pid <= static_cast<std::uint32_t>(INT_MAX) && proc::pid_alive(static_cast<pid_t>(pid));
}

void remove_pid_file(const fs::path& data_dir) {
  std::error_code ignored;
  fs::remove(pid_path(data_dir), ignored);
}

// Sends `signal` to `pid` alone. A process that is already gone is no
// failure: the caller's next check sees it.
Result<void> send(std::uint32_t pid, int signal) {
  if (::kill(static_cast<pid_t>(pid), signal) != 0 && errno != ESRCH) {
    return std::unexpected(Error::from_errno(errno));
  }
  return {};
}

}  // namespace

fs::path pid_path(const fs::path& data_dir) { return data_dir / kPidFileName; }
fs::path log_path(const fs::path& data_dir) { return data_dir / kLogFileName; }

std::optional<std::uint32_t> read_pid(const fs::path& data_dir) {
  auto text = read_utf8_file(pid_path(data_dir));
  if (!text) return std::nullopt;
  std::string_view digits = trim_unicode_whitespace(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_running(std::uint32_t pid) {
  if (!any_process(pid)) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto theirs = executable_of(dir);
  const auto ours = executable_of("/proc/self");
  return theirs && ours && *theirs == *ours && carries_daemon_flag(dir);
}

Result<void> stop_service(const fs::path& data_dir) {
  const auto pid = read_pid(data_dir);
  if (!pid) return fail("未找到 PID 文件，morlith 可能未在运行");
  if (!is_running(*pid)) {
    remove_pid_file(data_dir);
    // A live process of another program under that id (the id was reused):
    // the file is stale, and the provider entry may belong to a copy still
    // serving in the foreground, so it stays.
    if (any_process(*pid)) {
      return fail(fmt::format("PID {} 对应的进程不是 morlith 后台进程（PID 文件已过期），已清理 PID 文件", *pid));
    }
    zorov_config::remove(data_dir);
    return fail(fmt::format("PID {} 对应的进程已不存在，已清理 PID 文件", *pid));
  }
  log().info("正在停止 morlith (PID: {})...", *pid);
  MORLITH_TRY(send(*pid, SIGTERM));
  bool graceful = false;
  for (int attempt = 0; attempt < kStopChecks; ++attempt) {
    if (!is_running(*pid)) {
      graceful = true;
      break;
    }
    std::this_thread::sleep_for(kStopPause);
  }
  // The id is checked once more before the kill, so that a number reused
  // by another program in the meantime is never signalled.
  if (!graceful) {
    if (is_running(*pid)) {
      MORLITH_TRY(send(*pid, SIGKILL));
    } else {
      graceful = true;
    }
  }
  remove_pid_file(data_dir);
  zorov_config::remove(data_dir);
  print_line(graceful ? fmt::format("morlith 已停止 (PID: {})", *pid) : fmt::format("morlith 已强制停止 (PID: {})", *pid));
  return {};
}

Result<void> start_service_daemon(const Args& args, const std::vector<std::string>& arguments) {
  if (const auto pid = read_pid(args.data_dir)) {
    if (is_running(*pid)) return fail(fmt::format("morlith 已在运行 (PID: {})", *pid));
    remove_pid_file(args.data_dir);
  }
  std::error_code ec;
  fs::create_directories(args.data_dir, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value()));
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value()));

  proc::Command command{.program = executable.string(), .args = {std::string(kDaemonFlag)}};
  for (const std::string& a : arguments) {
    if (a != "start" && a != "restart") command.args.push_back(a);
  }
  command.keep_api_keys = true;  // the copy is the gateway itself
  command.stdin_mode = command.stdout_mode = command.stderr_mode = proc::Stdio::kNull;
  command.group = proc::Group::kSession;  // survives the end of the terminal
  proc::Child child = MORLITH_TRY(proc::Child::spawn(command));
  child.release();  // it outlives this command
  MORLITH_TRY(write_pid_file(args.data_dir, child.id()));
  print_line(fmt::format("morlith 已启动 (PID: {}, 日志: {})", child.id(), log_path(args.data_dir).string()));
  return {};
}

Result<void> restart_service(const Args& args, const std::vector<std::string>& arguments) {
  const auto pid = read_pid(args.data_dir);
  if (pid && is_running(*pid)) {
    (void)stop_service(args.data_dir);
    std::this_thread::sleep_for(kRestartPause);
  }
  return start_service_daemon(args, arguments);
}

void print_status(const fs::path& data_dir) {
  const auto pid = read_pid(data_dir);
  if (pid && is_running(*pid)) {
    print_line(fmt::format("morlith 正在运行 (PID: {})", *pid));
    print_line(fmt::format("数据目录: {}", data_dir.string()));
    print_line(fmt::format("日志文件: {}", log_path(data_dir).string()));
  } else {
    print_line("morlith 未运行");
  }
}

Result<void> follow_logs(const fs::path& data_dir) {
  const fs::path file = log_path(data_dir);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(fmt::format("日志文件不存在: {}", file.string()));
  const proc::ExitStatus status = MORLITH_TRY(proc::run(proc::Command{
      .program = "tail", .args = {"-f", file.string()}, .group = proc::Group::kShared}));
  if (!status.success()) return fail("tail 命令退出");
  return {};
}

}  // namespace morlith::startup
