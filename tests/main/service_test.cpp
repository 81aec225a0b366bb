// The service commands of the real executable against a temporary HOME:
// start, status, stop (gracefully and by force), restart, logs, and PID
// files that must not be trusted.

#include "main/service.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "child.hpp"
#include "common/read_file.hpp"
#include "proc/child.hpp"
#include "zorov_config/provider_entry.hpp"

namespace morlith::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> args_of(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// Alive and not a zombie (the copies are reparented to whatever reaps
// orphans here, which may take its time).
bool alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

class Service : public ::testing::Test {
 protected:
  TempDir root;
  std::uint16_t port = free_port();
  fs::path home() const { return root.path() / "home"; }
  fs::path data() const { return home() / ".morlith"; }
  fs::path zorov() const { return home() / ".zorov" / "config.toml"; }
  fs::path log_file() const { return data() / "morlith.log"; }

  void SetUp() override {
    write_text(zorov(), std::string(kZorovConfig));
    fs::create_directories(root.path() / "work");
  }

  void TearDown() override {
    // A copy left behind by a failed case must not outlive the test.
    if (auto pid = pid_in_file(); pid > 0 && alive(pid) && args_of(pid).size() > 1 && args_of(pid)[1] == "--daemon") {
      ::kill(pid, SIGKILL);
    }
  }

  pid_t pid_in_file() const { return static_cast<pid_t>(std::atoi(read_text(data() / "morlith.pid").c_str())); }

  std::vector<std::string> server_args() const {
    return {"--port", std::to_string(port), "--upstream", "http://127.0.0.1:9/v1"};
  }

  // The executable in a process group of its own, so that even a faulty
  // signal to "our group" could reach nothing but itself.
  proc::Command command(std::vector<std::string> args) const {
    proc::Command cmd{.program = morlith_binary().string(), .args = server_args(), .cwd = root.path() / "work"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.clear_env = true;
    cmd.env = {{"HOME", home().string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) cmd.env[name] = v;
    }
    return cmd;
  }

  proc::Output run(std::vector<std::string> args) const {
    auto out = proc::capture(command(std::move(args)));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : proc::Output{};
  }

  bool served() const {
    return wait_until([&] { return read_text(log_file()).find("graceful shutdown: draining") != std::string::npos; });
  }

  std::string started_line(pid_t pid) const {
    return fmt::format("morlith 已启动 (PID: {}, 日志: {})\n", pid, log_file().string());
  }

  bool entry_written() const {
    return read_text(zorov()).find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
  }
};

TEST_F(Service, StartStatusStop) {
  EXPECT_EQ(run({"status"}).out, "morlith 未运行\n");

  const proc::Output started = run({"start"});
  ASSERT_TRUE(started.status.success()) << started.err;
  const pid_t pid = pid_in_file();
  ASSERT_GT(pid, 1);
  EXPECT_EQ(started.out, started_line(pid));
  ASSERT_TRUE(served()) << read_text(log_file());
  EXPECT_TRUE(entry_written());
  // "start" is dropped, "--daemon" leads, the rest follows in order; the
  // copy runs in a session of its own.
  std::vector<std::string> want{fs::canonical(morlith_binary()).string(), "--daemon"};
  for (const std::string& a : server_args()) want.push_back(a);
  std::vector<std::string> got = args_of(pid);
  if (!got.empty()) got[0] = fs::canonical(got[0]).string();
  EXPECT_EQ(got, want);
  EXPECT_EQ(::getsid(pid), pid);

  const proc::Output status = run({"status"});
  EXPECT_TRUE(status.status.success());
  EXPECT_EQ(status.out, fmt::format("morlith 正在运行 (PID: {})\n数据目录: {}\n日志文件: {}\n", pid, data().string(),
                                    log_file().string()));

  const proc::Output again = run({"start"});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, fmt::format("Error: morlith 已在运行 (PID: {})\n", pid));
  EXPECT_EQ(pid_in_file(), pid);

  const proc::Output stopped = run({"stop"});
  EXPECT_TRUE(stopped.status.success()) << stopped.err;
  EXPECT_EQ(stopped.out, fmt::format("morlith 已停止 (PID: {})\n", pid));
  EXPECT_FALSE(fs::exists(data() / "morlith.pid"));
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }));
  EXPECT_FALSE(entry_written()) << read_text(zorov());
  EXPECT_EQ(run({"status"}).out, "morlith 未运行\n");

  const proc::Output nothing = run({"stop"});
  EXPECT_EQ(nothing.status.code, 1);
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.err, "Error: 未找到 PID 文件，morlith 可能未在运行\n");
}

TEST_F(Service, CopyThatIgnoresTermIsKilledAfterTheWait) {
  ASSERT_TRUE(run({"start"}).status.success());
  const pid_t pid = pid_in_file();
  ASSERT_TRUE(served());
  // A stopped process does not act on SIGTERM; SIGKILL still ends it.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto begin = std::chrono::steady_clock::now();
  const proc::Output stopped = run({"stop"});
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(stopped.status.success()) << stopped.err;
  EXPECT_EQ(stopped.out, fmt::format("morlith 已强制停止 (PID: {})\n", pid));
  EXPECT_GE(took, 4500ms);
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }));
  EXPECT_FALSE(fs::exists(data() / "morlith.pid"));
}

TEST_F(Service, Restart) {
  // Nothing runs: it just starts.
  const proc::Output first = run({"restart"});
  ASSERT_TRUE(first.status.success()) << first.err;
  const pid_t a = pid_in_file();
  EXPECT_EQ(first.out, started_line(a));
  ASSERT_TRUE(served());

  // A copy runs: it is stopped, then a new one starts.
  fs::remove(log_file());
  const proc::Output second = run({"restart"});
  ASSERT_TRUE(second.status.success()) << second.err;
  const pid_t b = pid_in_file();
  EXPECT_NE(a, b);
  EXPECT_EQ(second.out, fmt::format("morlith 已停止 (PID: {})\n", a) + started_line(b));
  EXPECT_FALSE(alive(a));
  ASSERT_TRUE(served());
  EXPECT_TRUE(alive(b));
  EXPECT_EQ(args_of(b).at(1), "--daemon");
  EXPECT_TRUE(run({"stop"}).status.success());
}

TEST_F(Service, StalePidFilesAreNeverSignalled) {
  // A live process that is not ours: it must survive every command.
  proc::Child stranger = proc::Child::spawn(proc::Command{.program = "sleep", .args = {"600"}}).value();
  const std::string stranger_pid = std::to_string(stranger.id());
  const std::string with_entry =
      zorov_config::inject_entry(kZorovConfig, 4444, "", zorov().string()).value().text;

  // (The parsing itself is covered in-process by ServicePid below.)
  struct Case {
    std::string text;
    std::string stop_error;  // empty: `stop` is not run for this one
    bool entry_kept = false;  // a number whose provider entry `stop` leaves
  };
  const Case cases[] = {
      {"0", "Error: PID 0 对应的进程已不存在，已清理 PID 文件\n"},
      // Alive but not ours: a stale file; the entry may be a foreground copy's.
      {" +" + stranger_pid + "\n",
       "Error: PID " + stranger_pid + " 对应的进程不是 morlith 后台进程（PID 文件已过期），已清理 PID 文件\n", true},
      {"2147483648", "Error: PID 2147483648 对应的进程已不存在，已清理 PID 文件\n"},
      // As a process id this would be -1, every process we may signal: only
      // `status` is run, and the number is checked in-process below.
      {"4294967295", ""},
      {"garbage", "Error: 未找到 PID 文件，morlith 可能未在运行\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(data() / "morlith.pid", c.text);
    const proc::Output status = run({"status"});
    EXPECT_TRUE(status.status.success());
    EXPECT_EQ(status.out, "morlith 未运行\n");
    if (c.stop_error.empty()) continue;

    write_text(zorov(), with_entry);
    const proc::Output stopped = run({"stop"});
    EXPECT_EQ(stopped.status, (proc::ExitStatus{.code = 1}));
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err, c.stop_error);
    const bool numeric = c.stop_error.find("PID 文件，morlith") == std::string::npos;
    // A number is a stale file: deleted, and the provider entry removed
    // unless another process holds the id. Text that is no number counts as
    // no file: nothing changes.
    EXPECT_EQ(fs::exists(data() / "morlith.pid"), !numeric);
    EXPECT_EQ(read_text(zorov()), numeric && !c.entry_kept ? std::string(kZorovConfig) : with_entry);
  }
  EXPECT_FALSE(stranger.try_wait().value()) << "the stranger was signalled";

  // `start` replaces a stale file and starts.
  write_text(data() / "morlith.pid", stranger_pid);
  const proc::Output started = run({"start"});
  EXPECT_TRUE(started.status.success()) << started.err;
  EXPECT_NE(pid_in_file(), stranger.id());
  ASSERT_TRUE(served());
  EXPECT_TRUE(run({"stop"}).status.success());
  EXPECT_FALSE(stranger.try_wait().value());
}

TEST(ServicePid, OnlyOurOwnCopyCounts) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {" 1234\n", 1234}, {"+7", 7},      {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-5", std::nullopt}, {"12a", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
      {"\xff", std::nullopt}, {"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir.path() / "morlith.pid", c.text);
    EXPECT_EQ(startup::read_pid(dir.path()), c.want);
  }
  fs::remove(dir.path() / "morlith.pid");
  EXPECT_EQ(startup::read_pid(dir.path()), std::nullopt);

  // Out of range, the whole machine, our own group, init, or live processes
  // that are not a background copy of this program: never running.
  proc::Child sleeper = proc::Child::spawn(proc::Command{.program = "sleep", .args = {"30", "--daemon"}}).value();
  for (std::uint32_t pid : {0u, 1u, 4294967295u, 2147483648u, static_cast<std::uint32_t>(::getpid()),
                            static_cast<std::uint32_t>(sleeper.id())}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(startup::is_running(pid));
  }
}

TEST_F(Service, LogsFollowsTheLogFile) {
  const proc::Output missing = run({"logs"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.err, "Error: 日志文件不存在: " + log_file().string() + "\n");

  write_text(log_file(), "first line\nsecond line\n");
  proc::Command cmd = command({"logs"});
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stdin_mode = proc::Stdio::kNull;
  proc::Child follower = proc::Child::spawn(cmd).value();
  std::string seen;
  const int fd = follower.stdout_fd().get();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto read_until = [&](std::string_view text) {
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen.find(text) != std::string::npos;
  };
  EXPECT_TRUE(read_until("first line\nsecond line\n")) << seen;
  // It follows: a line appended later shows up too.
  std::ofstream(log_file(), std::ios::app) << "third line\n";
  EXPECT_TRUE(read_until("third line\n")) << seen;

  // tail ending with another status than 0 ends the command with an error.
  const std::string children = read_text(fmt::format("/proc/{0}/task/{0}/children", follower.id()));
  const pid_t tail = std::atoi(children.c_str());
  ASSERT_GT(tail, 1) << children;
  EXPECT_EQ(args_of(tail).at(0), "tail");
  ::kill(tail, SIGTERM);
  EXPECT_EQ(follower.wait().value(), (proc::ExitStatus{.code = 1}));
}

}  // namespace
}  // namespace morlith::testing
