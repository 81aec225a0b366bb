/*
 * Checks the pauses Backoff produces. The wait function handed to Backoff records each pause
 * instead of sleeping, so the io_context runs without delay. The coroutine asks for next_pause and
 * then waits, three times, resets, and waits once more.
 */
#include "upstream/backoff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <vector>

namespace morlith::upstream {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Completes at once, so each wait costs no real time.
asio::awaitable<void> note(std::vector<long>* pauses, milliseconds pause) {
  pauses->push_back(static_cast<long>(pause.count()));
  co_return;
}

TEST(Backoff, DoublesEachPauseAndStartsOverOnReset) {
  std::vector<long> pauses;
  Backoff backoff([&pauses](milliseconds pause) { return note(&pauses, pause); });
  std::vector<long> announced;
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          announced.push_back(static_cast<long>(backoff.next_pause().count()));
          co_await backoff.wait();
        }
        backoff.reset();
        announced.push_back(static_cast<long>(backoff.next_pause().count()));
        co_await backoff.wait();
      },
      asio::use_future);
  io.run();
  done.get();
  // 500 doubles to 1000 and then 2000, and reset starts over at 500.
  EXPECT_EQ(pauses, (std::vector<long>{500, 1000, 2000, 500}));
  EXPECT_EQ(announced, pauses);  // what the log line says is what is waited
}

}  // namespace
}  // namespace morlith::upstream
