// File: bench/child.hpp
//
// Starting the gateway executable as a child process for the whole-program
// benchmarks.
//
// Example:
//   const std::uint16_t port = free_port();
//   pid_t pid = spawn({exe, "--port", std::to_string(port)}, {"HOME=/tmp/h"}, "/dev/null", {});
//
//   GatewayProcess gateway(upstream_port);   // MORLITH_EXECUTABLE, ready to serve
//   state.counters["peak_rss_MB"] = gateway.peak_rss_kb() / 1024;
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morlith::bench {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace detail {

// The children started and not yet stopped, one slot each (0: free).
inline std::atomic<pid_t> live_children[32];

// Ends every child's process group and then the benchmark, as the signal
// `sig` would have.
inline void end_children(int sig) {
  for (auto& slot : live_children) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void track_child(pid_t pid) {
  static const bool handlers = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, end_children);
    return true;
  }();
  (void)handlers;
  for (auto& slot : live_children) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

inline void untrack_child(pid_t pid) {
  for (auto& slot : live_children) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

}  // namespace detail

// Starts args[0] with `args` and exactly the environment `env`, standard
// input from /dev/null, standard output into `stdout_path` (created or
// truncated), standard error to /dev/null, in `workdir` when not empty.
// The child leads a session of its own, as a program started from its own
// terminal or as a service does: the kernel's autogroup scheduling then
// weighs it apart from the benchmark and the other children rather than
// as one group with them, which would make every process under load look
// slower than it runs beside its users. An interrupted benchmark ends its
// children's process groups with it. Returns the child's pid, or -1.
inline pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& stdout_path,
                   const std::string& workdir) {
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0) detail::track_child(pid);
  return pid;
}

// Whether something accepts connections on the loopback `port`.
inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// wait_accepting(): polls every 10 ms until something accepts on the
// loopback `port`; false when `pid` was never started or `timeout` passes.
inline bool wait_accepting(pid_t pid, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// wait_child(): waits for the child `pid` to end; nothing when it was never
// started.
inline void wait_child(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  ::waitpid(pid, &status, 0);
  detail::untrack_child(pid);
}

// stop_child(): sends `sig` to the child `pid` and waits for it to end;
// nothing when it was never started.
inline void stop_child(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  wait_child(pid);
}

// CPU time (user + system) process `pid` has used so far, in seconds.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

#ifdef MORLITH_EXECUTABLE
// The real executable, serving on a free port against `upstream_port`,
// with its own HOME and data directory under a fresh temporary directory;
// `extra_args` are appended to its command line. Stopped with SIGTERM.
class GatewayProcess {
 public:
  explicit GatewayProcess(std::uint16_t upstream_port, std::vector<std::string> extra_args = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("morlith-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "home");
    port_ = free_port();
    std::vector<std::string> args = {MORLITH_EXECUTABLE, "--port", std::to_string(port_), "--upstream",
                                     "http://127.0.0.1:" + std::to_string(upstream_port) + "/v1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // MORLITH_BENCH_GATEWAY_LOG names a file for the gateway's log lines.
    const char* log_path = std::getenv("MORLITH_BENCH_GATEWAY_LOG");
    pid_ = spawn(std::move(args),
                 {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(), "NO_COLOR=1", "MORLITH_RATE_LIMIT=0",
                  "MORLITH_TOKEN_ANOMALY_BURN_RATE=4294967295"},
                 log_path ? log_path : "/dev/null", dir_.string());
    wait_accepting(pid_, port_, std::chrono::seconds(20));
  }
  ~GatewayProcess() {
    stop_child(pid_, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // CPU time (user + system) the process has used so far, in seconds.
  [[nodiscard]] double cpu_seconds() const { return process_cpu_seconds(pid_); }

  // A field of /proc/<pid>/status in kB ("VmHWM" is the peak resident set
  // size, "VmRSS" the current one), or 0.
  [[nodiscard]] double status_kb(std::string_view field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
        return std::stod(line.substr(field.size() + 1));
      }
    }
    return 0;
  }
  [[nodiscard]] double peak_rss_kb() const { return status_kb("VmHWM"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};
#endif

}  // namespace morlith::bench
