#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace morlith::runtime {
namespace {

namespace asio = boost::asio;

TEST(RunBlocking, ResultsVoidAndErrorsComeBackOnTheAwaitingThread) {
  asio::io_context io;
  std::string text;
  bool ran_void = false;
  std::string error;
  std::thread::id pool_thread;
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        text = co_await run_blocking([&] {
          pool_thread = std::this_thread::get_id();
          return std::string("from the pool");
        });
        resumed_on = std::this_thread::get_id();
        co_await run_blocking([&] { ran_void = true; });
        try {
          co_await run_blocking([]() -> int { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(text, "from the pool");
  EXPECT_NE(pool_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_TRUE(ran_void);
  EXPECT_EQ(error, "disk full");
}

// A lane may be shut down and freed as soon as its coroutine has its result:
// the pool's thread must not touch the lane after handing the result over.
// (Under the address sanitizer this catches a pool thread that still holds
// a claim on the lane's work when the result runs.)
TEST(RunBlocking, LaneCanBeFreedAsSoonAsTheResultIsBack) {
  for (int round = 0; round < 2000; ++round) {
    auto io = std::make_unique<asio::io_context>(1);
    std::atomic<int> got{0};
    asio::co_spawn(
        *io, [&]() -> asio::awaitable<void> { got = co_await run_blocking([] { return 7; }); }, asio::detached);
    while (got.load() == 0) io->poll();  // picks the result up at once
    ASSERT_EQ(got.load(), 7);
    io.reset();
  }
}

// A lane stopped and destroyed while work it handed over still runs (as at
// shutdown): the destruction waits for the work, and the result is dropped
// with the lane instead of being posted to a freed io_context.
TEST(RunBlocking, LaneDestroyedWhileItsWorkRunsWaitsForTheWork) {
  auto io = std::make_unique<asio::io_context>(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  bool resumed = false;
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] {
          started = true;
          while (!release.load()) std::this_thread::yield();
          finished = true;
        });
        resumed = true;
      },
      asio::detached);
  while (!started.load()) io->poll();
  io->stop();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the destruction is under way by then
    release = true;
  });
  io.reset();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(resumed);
  releaser.join();
}

}  // namespace
}  // namespace morlith::runtime
