/*
 * Tests the blocking process API: child_environment and find_program as pure functions, capture
 * and run for one-shot commands, and Child handles spawned with chosen stdio, working directory,
 * environment and process group. The /proc helpers check from outside what the handle cannot show:
 * whether a pid still exists, is a zombie, or has been reaped. They are polled with eventually,
 * because reaping or killing finishes after the call returns. Grandchildren are started by a shell
 * that prints their pid, so the tests can check that group killing and dropped or released handles
 * leave no process or zombie behind.
 */
#include "proc/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/read_file.hpp"

namespace morlith::proc {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/<pid>/stat, none once the process is gone.
std::optional<char> state_of(pid_t pid) {
  // Reading fails once the pid has no /proc entry, and that reads as gone.
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its end;
  // the state letter follows one space later, at close + 2, and the size check keeps that index in
  // range.
  const auto close = text->rfind(')');
  if (close == std::string::npos || text->size() < close + 3) return std::nullopt;
  return (*text)[close + 2];
}

// Reaped: no /proc entry any more (a zombie still has one, in state 'Z').
bool gone(pid_t pid) {
  const auto state = state_of(pid);
  // 'X' is the state of a process being removed, so it counts as gone too.
  return !state || *state == 'X';
}

// Dead: reaped, or a zombie that init has not collected yet (a grandchild).
bool dead(pid_t pid) {
  const auto state = state_of(pid);
  return !state || *state == 'Z' || *state == 'X';
}

bool eventually(const auto& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polls done every 5 ms and returns false once limit has passed without done turning true.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads a byte at a time so nothing past the newline is taken from the pipe; it also stops at end
// of input or a read error, returning what it has.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

TEST(ChildEnvironment, OverlayRemovalAndKeys) {
  // The junk entry, which has no '=', appears in no result.
  const std::vector<std::string> inherited = {"A=0",
                                              "B=1",
                                              "MORLITH_API_KEY=k1",
                                              "TALMERE_CLIENT_API_KEY=k2",
                                              "MORLITH_VISION_API_KEY=k3",
                                              "MORLITH_PORT=5000",
                                              "junk"};
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> want;
  };
  // Overlay entries come after the kept inherited ones, in key order, so A=9 lands near the end. A
  // value containing '=' stays whole. An overlay key is passed even when its name would be removed
  // from inheritance. clear_env keeps only the overlay, empty values included.
  const Case cases[] = {
      {"keys removed by default", Command{}, {"A=0", "B=1", "MORLITH_PORT=5000"}},
      {"keys kept on request",
       Command{.keep_api_keys = true},
       {"A=0", "B=1", "MORLITH_API_KEY=k1", "TALMERE_CLIENT_API_KEY=k2", "MORLITH_VISION_API_KEY=k3",
        "MORLITH_PORT=5000"}},
      {"overlay replaces and adds, removal drops",
       Command{.env = {{"A", "9"}, {"C", "x=y"}}, .env_remove = {"B"}},
       {"MORLITH_PORT=5000", "A=9", "C=x=y"}},
      {"an explicit key in the overlay is passed", Command{.env = {{"MORLITH_API_KEY", "mine"}}},
       {"A=0", "B=1", "MORLITH_PORT=5000", "MORLITH_API_KEY=mine"}},
      {"cleared", Command{.env = {{"Z", ""}}, .clear_env = true}, {"Z="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_environment(c.command, inherited), c.want);
  }
}

TEST(FindProgram, SearchesTheGivenPath) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("proc-find-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain") << "#!/bin/sh\n";  // not executable
  // The search goes past directories that lack the program, here /nowhere and the empty element,
  // on to /bin.
  EXPECT_EQ(find_program("sh", "/nowhere::" + std::string("/bin")).value(), "/bin/sh");
  EXPECT_EQ(find_program("no-such-program-here", "/bin:/usr/bin").error(), ENOENT);
  // A match that is not executable gives EACCES rather than ENOENT.
  EXPECT_EQ(find_program("plain", dir.string()).error(), EACCES);
  // A name containing a slash is returned as given, without a search.
  EXPECT_EQ(find_program("./x/y", "/bin").value(), "./x/y");
  EXPECT_EQ(find_program("", "/bin").error(), ENOENT);
  std::filesystem::remove_all(dir);
}

TEST(Capture, CollectsBothStreamsAndTheStatus) {
  // sh -c gets no arguments after the script, so $1 is empty and the printf adds nothing.
  auto out = capture(sh("echo out; echo err >&2; printf '%s' \"$1\"; exit 3"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, (ExitStatus{.code = 3}));
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");

  // Arguments reach the program as they are: no shell, no splitting.
  auto args = capture(Command{.program = "printf", .args = {"[%s]", "a b", "$HOME", "*"}});
  ASSERT_TRUE(args);
  // Each argument arrives as one unexpanded word, and printf repeats its format once per argument.
  EXPECT_EQ(args->out, "[a b][$HOME][*]");
  EXPECT_TRUE(args->status.success());
}

TEST(Spawn, FailuresAreCleanErrors) {
  auto missing = Child::spawn(Command{.program = "morlith-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  auto bad_path = Child::spawn(Command{.program = "/nonexistent/prog"});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "No such file or directory (os error 2)");

  // A bad working directory comes back as an error from the call, not as a failing exit status of
  // the child.
  auto bad_cwd = capture(Command{.program = "true", .cwd = "/nonexistent-dir-for-proc-test"});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().message(), "No such file or directory (os error 2)");

  auto in_cwd = capture(Command{.program = "pwd", .cwd = "/tmp"});
  ASSERT_TRUE(in_cwd);
  EXPECT_EQ(in_cwd->out, "/tmp\n");
}

TEST(Spawn, OnlyStandardDescriptorsReachTheChild) {
  // Descriptors without close-on-exec, as Asio's sockets are.
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  // `ls` lists the descriptors of the shell, its parent.
  auto out = capture(sh("ls /proc/$$/fd"));
  ::close(file);
  ::close(sock);
  ASSERT_TRUE(out) << out.error().message();
  // Only stdin, stdout and stderr are open in the shell, even though the test process held the
  // file and socket without close-on-exec during the spawn.
  EXPECT_EQ(out->out, "0\n1\n2\n");
}

TEST(Spawn, SignalMaskAndDispositionsAreReset) {
  // The gateway ignores SIGPIPE (spawning makes sure of it); a test blocks
  // and ignores more. None of it may reach the child.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &old_usr2);

  // grep reads the status of its own process, so the lines show the mask and the ignored set it
  // started with.
  auto out = capture(Command{.program = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The mask and the SIGUSR2 handler are restored above before any assertion runs, so a failure
  // cannot leave them changed for later tests.
  struct sigaction pipe {};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  EXPECT_EQ(pipe.sa_handler, SIG_IGN);
  ASSERT_TRUE(out) << out.error().message();
  // glibc's posix_spawn leaves its two internal real-time signals (33, 34)
  // ignored; the C library of the child installs its own handlers for them.
  EXPECT_EQ(out->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
}

TEST(Spawn, EnvironmentOverlayAndKeyRemoval) {
  ::setenv("MORLITH_API_KEY", "secret-key", 1);
  ::setenv("TALMERE_VISION_API_KEY", "secret-vision", 1);
  ::setenv("PROC_TEST_INHERITED", "kept", 1);
  // ${VAR-none} prints none only when the variable is unset, which tells a removed key apart from
  // an empty one.
  const std::string script = "echo \"${MORLITH_API_KEY-none} ${TALMERE_VISION_API_KEY-none} $PROC_TEST_INHERITED $FOO\"";
  Command cmd = sh(script);
  cmd.env["FOO"] = "bar baz";
  auto tool = capture(cmd);
  cmd.keep_api_keys = true;
  // The same command is rerun with keep_api_keys; the overlay FOO is passed both times.
  auto copy = capture(cmd);
  ::unsetenv("MORLITH_API_KEY");
  ::unsetenv("TALMERE_VISION_API_KEY");
  ::unsetenv("PROC_TEST_INHERITED");
  // The variables are unset before the assertions so a failure cannot leak them into other tests.
  ASSERT_TRUE(tool && copy);
  EXPECT_EQ(tool->out, "none none kept bar baz\n");
  EXPECT_EQ(copy->out, "secret-key secret-vision kept bar baz\n");

  // The program is looked up in the child's PATH, not ours.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("proc-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The writing stream is closed at the end of this scope before the script runs, since
    // executing a file still open for writing fails with ETXTBSY.
    std::ofstream script_file(dir / "proc-test-tool");
    script_file << "#!/bin/sh\necho from-overlay-path\n";
  }
  // owner_all adds the execute bit that the lookup needs.
  std::filesystem::permissions(dir / "proc-test-tool", std::filesystem::perms::owner_all);
  auto found = capture(Command{.program = "proc-test-tool", .env = {{"PATH", dir.string() + ":/bin:/usr/bin"}}});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->out, "from-overlay-path\n");
}

TEST(Group, PlacementOfTheChild) {
  Child own = Child::spawn(Command{.program = "sleep", .args = {"30"}}).value();
  Child shared = Child::spawn(Command{.program = "sleep", .args = {"30"}, .group = Group::kShared}).value();
  Child session = Child::spawn(Command{.program = "sleep", .args = {"30"}, .group = Group::kSession}).value();
  // By default the child leads its own process group inside our session; kShared joins our group;
  // kSession makes it leader of a new session and group.
  EXPECT_EQ(::getpgid(own.id()), own.id());
  EXPECT_NE(::getsid(own.id()), own.id());
  EXPECT_EQ(::getpgid(shared.id()), ::getpgrp());
  EXPECT_EQ(::getsid(session.id()), session.id());
  EXPECT_EQ(::getpgid(session.id()), session.id());
  for (Child* c : {&own, &shared, &session}) {
    // SIGTERM is passed through and shows in the reaped status.
    EXPECT_TRUE(c->kill_group(SIGTERM));
    EXPECT_EQ(c->wait().value(), (ExitStatus{.signal = SIGTERM}));
    EXPECT_FALSE(c->kill_group());  // reaped: nothing is signalled any more
  }
}

TEST(Group, KillReachesGrandchildren) {
  Command cmd = sh("sleep 30 & echo $!; wait");
  cmd.stdout_mode = Stdio::kPipe;
  Child child = Child::spawn(cmd).value();
  // The shell echoes the pid of its background sleep, then waits on it.
  const pid_t grandchild = std::stoi(read_line(child.stdout_fd().get()));
  ASSERT_FALSE(dead(grandchild));
  EXPECT_TRUE(child.kill_group());
  const ExitStatus status = child.wait().value();
  EXPECT_EQ(status, (ExitStatus{.signal = SIGKILL}));
  EXPECT_EQ(status.describe(), "signal: 9 (SIGKILL)");
  // Polled, because the grandchild dies after kill_group returns.
  EXPECT_TRUE(eventually([&] { return dead(grandchild); }));
  // Its end closed the pipe: nothing holds it open any more.
  char c;
  // The background sleep inherited the shell's stdout, so end of input here also requires the
  // grandchild to have died.
  EXPECT_EQ(::read(child.stdout_fd().get(), &c, 1), 0);
}

TEST(Reaping, DroppedAndReleasedChildrenLeaveNoZombie) {
  pid_t dropped = -1;
  pid_t grandchild = -1;
  {
    Command cmd = sh("sleep 30 & echo $!; wait");
    cmd.stdout_mode = Stdio::kPipe;
    Child child = Child::spawn(cmd).value();
    dropped = child.id();
    // The handle goes out of scope at the brace while both sh and sleep still run.
    grandchild = std::stoi(read_line(child.stdout_fd().get()));
  }  // dropped while running: its group is killed, the reaper collects it
  pid_t released = -1;
  {
    Child child = Child::spawn(sh("sleep 0.2")).value();
    released = child.id();
    child.release();
    // After release() the handle no longer owns the pid, so kill_group and wait both fail instead
    // of acting on it.
    EXPECT_FALSE(child.kill_group());
    EXPECT_FALSE(child.wait());
  }  // left running; reaped once it ends by itself
  // gone for the two direct children shows they were reaped; the grandchild only needs to be dead.
  EXPECT_TRUE(eventually([&] { return gone(dropped); }));
  EXPECT_TRUE(eventually([&] { return dead(grandchild); }));
  EXPECT_TRUE(eventually([&] { return gone(released); }));

  // Moving a handle over a running child drops that child the same way.
  Child a = Child::spawn(Command{.program = "sleep", .args = {"30"}}).value();
  const pid_t replaced = a.id();
  a = Child::spawn(Command{.program = "true"}).value();
  EXPECT_TRUE(a.wait().value().success());
  // The replaced sleep is reaped without any call being made on it.
  EXPECT_TRUE(eventually([&] { return gone(replaced); }));
}

TEST(Run, WaitsAndTryWaitReportsOnce) {
  EXPECT_EQ(run(sh("exit 7")).value(), (ExitStatus{.code = 7}));
  Child child = Child::spawn(Command{.program = "sleep", .args = {"30"}}).value();
  Child quick = Child::spawn(Command{.program = "true"}).value();
  std::optional<ExitStatus> st;
  // try_wait never blocks, so it is polled until quick has exited.
  ASSERT_TRUE(eventually([&] {
    st = quick.try_wait().value();
    return st.has_value();
  }));
  EXPECT_TRUE(st->success());
  EXPECT_EQ(quick.try_wait().value(), st);  // reaped once, the status stays
  EXPECT_EQ(quick.wait().value(), *st);
  // Still running: try_wait reports no status for the sleep.
  EXPECT_FALSE(child.try_wait().value());
  child.kill_group();
  // kill_group with no argument sends SIGKILL.
  EXPECT_EQ(child.wait().value().signal, SIGKILL);
}

}  // namespace
}  // namespace morlith::proc
