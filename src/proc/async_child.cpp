/*
 * Lets coroutines drive a blocking Child. spawn() starts the child, moves each pipe end into a
 * stream descriptor on the executor, and opens a pidfd when the kernel allows. wait() alternates
 * Child::try_wait(), which reaps, with an await on the pidfd or on a backing-off timer.
 * async_capture() drains both output pipes at once before waiting.
 */
#include "proc/async_child.hpp"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morlith::proc {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

// Delivers the error code as a tuple element instead of throwing, so each await checks ec itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Pauses without a pidfd run 1, 2, 4, 8, 16, 32 ms, then 50 ms for every later round.
constexpr std::chrono::milliseconds kFirstPoll{1};
constexpr std::chrono::milliseconds kLongestPoll{50};

Error error_of(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return Error::from_errno(ECANCELED);
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

// A negative fd gives an unopened descriptor, so unrequested streams and a missing pidfd report
// is_open() false. If assign fails, the fd is closed here because nothing else owns it.
Result<stream_descriptor> bind(const asio::any_io_executor& executor, int fd) {
  stream_descriptor d(executor);
  if (fd < 0) return d;
  boost::system::error_code ec;
  d.assign(fd, ec);
  if (ec) {
    UniqueFd closing(fd);
    return std::unexpected(error_of(ec));
  }
  return d;
}

}  // namespace

Result<AsyncChild> AsyncChild::spawn(const asio::any_io_executor& executor, const Command& command) {
  Child child = MORLITH_TRY(Child::spawn(command));
  stream_descriptor in = MORLITH_TRY(bind(executor, child.stdin_fd().release()));
  stream_descriptor out = MORLITH_TRY(bind(executor, child.stdout_fd().release()));
  stream_descriptor err = MORLITH_TRY(bind(executor, child.stderr_fd().release()));
  // Without a pidfd (older kernels, some sandboxes) wait() polls instead.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the syscall.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.id(), 0));
  // Both a failed pidfd_open (-1) and a failed bind leave exited_ unopened, which switches wait()
  // to timer polling.
  auto exited = bind(executor, pidfd);
  if (!exited) exited = stream_descriptor(executor);
  return AsyncChild(std::move(child), std::move(in), std::move(out), std::move(err), std::move(*exited));
}

asio::awaitable<Result<ExitStatus>> AsyncChild::wait() {
  try {
    std::chrono::milliseconds pause = kFirstPoll;
    std::optional<asio::steady_timer> timer;
    for (;;) {
      // Checked before every await, so an already ended child completes at once, and after the
      // pidfd turns readable the next pass reaps it here.
      auto ended = child_.try_wait();
      if (!ended) co_return std::unexpected(ended.error());
      if (*ended) co_return **ended;
      boost::system::error_code ec;
      if (exited_.is_open()) {
        std::tie(ec) = co_await exited_.async_wait(stream_descriptor::wait_read, kAwait);
      } else {
        if (!timer) timer.emplace(co_await asio::this_coro::executor);
        timer->expires_after(pause);
        pause = std::min(pause * 2, kLongestPoll);
        std::tie(ec) = co_await timer->async_wait(kAwait);
      }
      if (ec) co_return std::unexpected(error_of(ec));
    }
  } catch (const std::exception& e) {  // a cancelled coroutine's next wait throws
    co_return fail(e.what());
  }
}

asio::awaitable<Result<std::string>> read_to_end(stream_descriptor& pipe) {
  try {
    std::string out;
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), kAwait);
      // Bytes are appended before ec is inspected, so data delivered together with eof or an error
      // is kept.
      out.append(buf, n);
      if (ec == asio::error::eof) co_return out;
      if (ec) co_return std::unexpected(error_of(ec));
    }
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

asio::awaitable<Result<Output>> async_capture(Command command) {
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  auto child = AsyncChild::spawn(co_await asio::this_coro::executor, command);
  if (!child) co_return std::unexpected(child.error());
  Result<std::string> out;
  Result<std::string> err;
  try {
    // Both pipes are drained concurrently; reading one to its end first could stall if the child
    // fills the other pipe's buffer and blocks.
    std::tie(out, err) = co_await (read_to_end(child->stdout_pipe()) && read_to_end(child->stderr_pipe()));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  if (!out) co_return std::unexpected(out.error());
  if (!err) co_return std::unexpected(err.error());
  // Runs only after both streams reached eof; on any earlier return, destroying the handle's Child
  // kills its group.
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(status.error());
  co_return Output{.status = *status, .out = std::move(*out), .err = std::move(*err)};
}

}  // namespace morlith::proc
