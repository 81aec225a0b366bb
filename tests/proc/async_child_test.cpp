/*
 * Drives the coroutine child-process API on a real shell: spawning with piped stdio, writing
 * stdin, reading both outputs to the end, awaiting the exit status, and the one-call
 * async_capture. Two tests race a wait or a capture against a steady_timer with the || operator;
 * the index of its result variant tells which side finished first. They show what cancellation
 * leaves behind: a cancelled wait keeps the child running until kill_group, while a cancelled
 * capture ends it.
 */
#include "proc/async_child.hpp"

#include <signal.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace morlith::proc {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `body` as a coroutine on a fresh io_context to its end, on this
// thread: a test that blocked the thread anywhere would hang, not pass.
template <class F>
void run_coroutine(F body) {
  asio::io_context io;
  bool finished = false;
  // The completion handler rethrows any exception from body, so it escapes io.run_for and fails
  // the test instead of being dropped.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // run_for caps a stuck test at 20 s; finished then tells a hang apart from a completed body.
  io.run_for(20s);
  EXPECT_TRUE(finished);
}

TEST(AsyncChild, TalksOverPipesAndWaits) {
  // Commands are built outside the coroutines: g++ 12 miscompiles
  // braced lists inside them.
  Command cmd{.program = "sh", .args = {"-c", "read line; echo \"got $line\"; echo note >&2; exit 4"}};
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = Stdio::kPipe;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto child = AsyncChild::spawn(co_await asio::this_coro::executor, cmd);
    EXPECT_TRUE(child);
    if (!child) co_return;
    co_await asio::async_write(child->stdin_pipe(), asio::buffer(std::string("hello\n")), asio::use_awaitable);
    child->stdin_pipe().close();
    auto out = co_await read_to_end(child->stdout_pipe());
    // Stdout is drained before stderr; the few bytes the script writes to stderr in the meantime
    // fit in the pipe, so the child does not block.
    auto err = co_await read_to_end(child->stderr_pipe());
    auto status = co_await child->wait();
    EXPECT_EQ(out.value(), "got hello\n");
    EXPECT_EQ(err.value(), "note\n");
    EXPECT_EQ(status.value(), (ExitStatus{.code = 4}));
    EXPECT_EQ((co_await child->wait()).value(), (ExitStatus{.code = 4}));  // reaped once
  });
}

TEST(AsyncChild, CaptureAndMissingProgram) {
  Command both{.program = "sh", .args = {"-c", "printf a; printf b >&2; exit 0"}};
  Command absent{.program = "morlith-no-such-program"};
  run_coroutine([&]() -> asio::awaitable<void> {
    auto out = co_await async_capture(both);
    EXPECT_TRUE(out);
    if (out) {
      EXPECT_EQ(out->out, "a");
      EXPECT_EQ(out->err, "b");
      EXPECT_TRUE(out->status.success());
    }
    auto missing = co_await async_capture(absent);
    EXPECT_FALSE(missing);
    if (!missing) {
      // The error's message renders errno 2 as its system text followed by the number.
      EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    }
  });
}

TEST(AsyncChild, CancelledWaitLeavesTheChildToKill) {
  Command sleeper{.program = "sleep", .args = {"30"}};
  run_coroutine([&]() -> asio::awaitable<void> {
    auto child = AsyncChild::spawn(co_await asio::this_coro::executor, sleeper);
    EXPECT_TRUE(child);
    if (!child) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // Index 1 is the timer: after 50 ms it wins and the pending wait is cancelled.
    auto first = co_await (child->wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the time-out won; the child still runs
    // try_wait yields an empty optional while the child still runs.
    EXPECT_FALSE(child->try_wait().value());
    EXPECT_TRUE(child->kill_group());
    auto status = co_await child->wait();
    // kill_group defaults to SIGKILL, as the status of this later wait shows.
    EXPECT_EQ(status.value(), (ExitStatus{.signal = SIGKILL}));
  });
}

TEST(AsyncChild, CaptureCancelledByATimeoutKillsTheChild) {
  Command sleeper{.program = "sh", .args = {"-c", "sleep 30"}};
  run_coroutine([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto first = co_await (async_capture(sleeper) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    // Far below the 30 s sleep: the cancelled capture must finish at once rather than wait for its
    // child to exit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

}  // namespace
}  // namespace morlith::proc
