// File: proc/async_child.hpp
//
// A child process for coroutines on a lane: the pipes are Asio stream
// descriptors on the caller's executor, and the wait for the child's end
// never blocks the thread.
//
// How the wait works: the child's pidfd (pidfd_open) becomes readable when
// the child ends; wait() awaits that readiness on the executor's reactor and
// then reaps the child with a non-blocking waitpid. Where the kernel offers
// no pidfd, wait() polls waitpid(WNOHANG) on a timer instead (1 ms, backing
// off to 50 ms). No SIGCHLD handler and no blocking pool are involved.
// Dropping a running child kills its process group and leaves the reaping to
// the reaper (see proc/child.hpp for the lifetime contract, which holds
// here unchanged).
//
// Example (an MCP server spoken to over its standard streams):
//   proc::Command cmd{.program = server.command, .args = server.args, .env = server.env};
//   cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = proc::Stdio::kPipe;
//   auto child = proc::AsyncChild::spawn(co_await asio::this_coro::executor, cmd);
//   if (!child) co_return std::unexpected(child.error());
//   co_await asio::async_write(child->stdin_pipe(), asio::buffer(frame), asio::use_awaitable);
//   ... read child->stdout_pipe() ...
//   child->kill_group();
//   (void)co_await child->wait();
//
//   // Or all at once:
//   auto out = co_await proc::async_capture({.program = "node", .args = {"-e", script}});
//
// Thread safety: one handle is used by one coroutine (or strand) at a time;
// do not move it while one of its operations is pending. Cancellation: the
// awaiting coroutine's cancellation ends wait() and the reads with an
// error, leaving the child running (the handle's drop then kills it).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/error.hpp"
#include "proc/child.hpp"
#include "proc/command.hpp"

namespace morlith::proc {

class AsyncChild {
 public:
  // spawn()
  //
  // Starts `command` as Child::spawn() does and binds the pipes asked for
  // with Stdio::kPipe to `executor`. Fails as Child::spawn() does.
  // Thread-safe; blocks only for the program look-up.
  [[nodiscard]] static Result<AsyncChild> spawn(const boost::asio::any_io_executor& executor,
                                                const Command& command);

  AsyncChild(AsyncChild&&) noexcept = default;
  AsyncChild& operator=(AsyncChild&&) noexcept = default;
  AsyncChild(const AsyncChild&) = delete;
  AsyncChild& operator=(const AsyncChild&) = delete;
  // As ~Child(): a running child's group is killed, the reaper collects it.
  ~AsyncChild() = default;

  [[nodiscard]] pid_t id() const noexcept { return child_.id(); }

  // The parent's ends of the pipes; is_open() is false for a stream that
  // was not asked for as Stdio::kPipe. Close stdin_pipe() to send EOF.
  [[nodiscard]] boost::asio::posix::stream_descriptor& stdin_pipe() noexcept { return stdin_; }
  [[nodiscard]] boost::asio::posix::stream_descriptor& stdout_pipe() noexcept { return stdout_; }
  [[nodiscard]] boost::asio::posix::stream_descriptor& stderr_pipe() noexcept { return stderr_; }

  // wait()
  //
  // Completes once the child has ended, with its exit status (it is then
  // reaped; later calls give the same status). Fails when the awaiting
  // coroutine is cancelled (the child keeps running) or the system refuses
  // the query. Never blocks the thread.
  [[nodiscard]] boost::asio::awaitable<Result<ExitStatus>> wait();

  // try_wait(): as Child::try_wait().
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait() { return child_.try_wait(); }

  // kill_group(): as Child::kill_group().
  bool kill_group(int signal = SIGKILL) noexcept { return child_.kill_group(signal); }

  // release(): as Child::release(); the pipes stay open in this handle.
  void release() noexcept { child_.release(); }

 private:
  AsyncChild(Child child, boost::asio::posix::stream_descriptor in, boost::asio::posix::stream_descriptor out,
             boost::asio::posix::stream_descriptor err, boost::asio::posix::stream_descriptor exited)
      : child_(std::move(child)),
        stdin_(std::move(in)),
        stdout_(std::move(out)),
        stderr_(std::move(err)),
        exited_(std::move(exited)) {}

  Child child_;
  boost::asio::posix::stream_descriptor stdin_;
  boost::asio::posix::stream_descriptor stdout_;
  boost::asio::posix::stream_descriptor stderr_;
  boost::asio::posix::stream_descriptor exited_;  // the pidfd; not open without one
};

// read_to_end()
//
// Reads `pipe` until its writer closes it and returns everything read.
// Fails on a read error or when the awaiting coroutine is cancelled.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> read_to_end(
    boost::asio::posix::stream_descriptor& pipe);

// async_capture()
//
// As capture() in proc/child.hpp, on the awaiting coroutine's executor:
// standard input from /dev/null, standard output and error read to their
// end, then the wait. When the awaiting coroutine is cancelled (a time-out)
// the child is killed with its group and reaped by the reaper.
[[nodiscard]] boost::asio::awaitable<Result<Output>> async_capture(Command command);

}  // namespace morlith::proc
