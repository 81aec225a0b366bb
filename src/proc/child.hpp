// File: proc/child.hpp
//
// A started child process for callers that may block (the start-up checks,
// the service commands, the menu): start, its pipes, wait, kill of its
// process group, and two one-call helpers. Coroutines on a lane use
// proc/async_child.hpp, which wraps this handle and never blocks.
//
// Lifetime contract (this handle and AsyncChild alike):
//   - Every child is reaped, never left a zombie. wait() and try_wait() reap
//     it. A handle dropped while its child still runs sends SIGKILL to the
//     child's process group (proc::Group::kOwn, the default, so grandchildren
//     such as `sh` and `node` under `npx` die too) and hands the pid to the
//     reaper. release() leaves the child running and hands it to the reaper,
//     which collects it whenever it ends.
//   - The reaper is one background thread that polls waitpid(pid, WNOHANG)
//     for the pids handed to it, backing off while they run. There is no
//     SIGCHLD handler and no waitpid(-1): children that other code of the
//     process starts are never touched.
//   - Starting a child makes sure SIGPIPE is ignored in this process, so a
//     write to a pipe whose reader has gone is an EPIPE error, not the end
//     of the gateway. The child itself gets default dispositions.
//
// Example:
//   auto out = proc::capture({.program = "node", .args = {"-e", "process.exit(0)"}});
//   if (out && out->status.success()) ...
//
//   auto child = proc::Child::spawn({.program = "tail", .args = {"-f", path},
//                                    .group = proc::Group::kShared});
//   if (!child) return std::unexpected(child.error());
//   proc::ExitStatus st = MORLITH_TRY(child->wait());
//
// Failures are `Error` values holding the system's text, e.g. "No such file
// or directory (os error 2)" for a program that is not found; callers add
// their own context.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "proc/command.hpp"

namespace morlith::proc {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  // release(): gives up ownership and returns the descriptor (-1 when none).
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // reset(): closes the held descriptor and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // its exit code, when `signal` is 0
  int signal = 0;  // the signal that ended it, else 0

  // success(): ended with exit code 0.
  [[nodiscard]] bool success() const noexcept { return signal == 0 && code == 0; }

  // from_wait_status(): decodes a waitpid() status.
  [[nodiscard]] static ExitStatus from_wait_status(int status) noexcept;

  // describe(): "exit status: 3", or "signal: 9 (SIGKILL)".
  [[nodiscard]] std::string describe() const;

  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  // spawn()
  //
  // Starts `command` (see proc/command.hpp for what every start guarantees).
  // Fails, with nothing left running, when the program is not found or may
  // not be executed, the working directory does not exist, or a pipe cannot
  // be made; the error holds the system's text. Blocking only for the
  // program look-up. Thread-safe.
  [[nodiscard]] static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  // Dropping the child held so far first, as the destructor does.
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Still running and not released: SIGKILL to its group, then the reaper
  // collects it. Never blocks.
  ~Child();

  // id(): the child's process id (also its process-group id unless the
  // command asked for Group::kShared).
  [[nodiscard]] pid_t id() const noexcept { return pid_; }

  // The parent's ends of the pipes asked for with Stdio::kPipe (empty
  // otherwise); take them to read or write, close them to signal the end.
  [[nodiscard]] UniqueFd& stdin_fd() noexcept { return stdin_; }
  [[nodiscard]] UniqueFd& stdout_fd() noexcept { return stdout_; }
  [[nodiscard]] UniqueFd& stderr_fd() noexcept { return stderr_; }

  // try_wait()
  //
  // The exit status when the child has ended (it is then reaped, and later
  // calls give the same status), none while it runs. Fails only when the
  // system refuses the query. Never blocks.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();

  // wait()
  //
  // Blocks until the child ends and reaps it; at once when it already has.
  // Never call it on a lane thread (AsyncChild::wait() is the lane's way).
  [[nodiscard]] Result<ExitStatus> wait();

  // kill_group()
  //
  // Sends `signal` to the child's process group (to the child alone for
  // Group::kShared). Only while the child is not yet reaped, so the id
  // cannot have been reused; returns false when nothing was signalled
  // (already reaped or released, or the system refused).
  bool kill_group(int signal = SIGKILL) noexcept;

  // release()
  //
  // Leaves the child running and hands it to the reaper; the handle no
  // longer controls it (kill_group() and waits then do nothing / fail).
  // The background copy of the gateway is started and released this way.
  void release() noexcept;

 private:
  Child() = default;
  void drop() noexcept;

  pid_t pid_ = -1;
  Group group_ = Group::kOwn;
  bool owned_ = false;  // not yet reaped or released
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// What a captured run produced.
struct Output {
  ExitStatus status;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// capture()
//
// Runs `command` with standard input from /dev/null and standard output and
// error captured, reads both to their end, then waits for the child.
// Fails when it cannot be started or a read fails. Blocking: not on a lane
// (async_capture() in proc/async_child.hpp is the lane's form).
//
// Example:
//   capture({.program = "sh", .args = {"-c", "echo hi; exit 3"}})
//     -> Output{.status = {.code = 3}, .out = "hi\n", .err = ""}
[[nodiscard]] Result<Output> capture(Command command);

// run()
//
// Starts `command` with its streams as given and waits for it to end.
// Fails when it cannot be started. Blocking: not on a lane.
[[nodiscard]] Result<ExitStatus> run(const Command& command);

// pid_alive()
//
// Whether a process with id `pid` exists (kill(pid, 0) succeeds or is
// refused with EPERM). Only for pids above 1; false otherwise. Thread-safe.
[[nodiscard]] bool pid_alive(pid_t pid) noexcept;

}  // namespace morlith::proc
