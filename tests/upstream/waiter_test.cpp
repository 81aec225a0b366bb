#include "upstream/waiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace morlith::upstream::curl {
namespace {

namespace asio = boost::asio;

// A coroutine that waits once, then records that it ran on; `gone` tells
// when its frame is destroyed, whether or not it ran.
struct Log {
  std::vector<std::string> steps;
  bool gone = false;
};

struct Mark {
  Log& log;
  ~Mark() { log.gone = true; }
};

asio::awaitable<void> wait_once(Waiter*& out, Log& log, asio::io_context& io) {
  Mark mark{log};
  Waiter w(io);
  out = &w;
  co_await w.wait(asio::use_awaitable);
  out = nullptr;
  log.steps.push_back("woke");
}

TEST(Waiter, WakeNowResumesOnTheCallersStackAndWakeLaterThroughTheQueue) {
  asio::io_context io;
  Log log;
  Waiter* w = nullptr;
  asio::co_spawn(io, wait_once(w, log, io), asio::detached);
  io.poll();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->parked());

  // From a handler on the lane: the coroutine has run on when wake_now()
  // returns, before the handler ends.
  asio::post(io, [&] {
    w->wake_now();
    log.steps.push_back("handler ends");
  });
  io.poll();
  EXPECT_EQ(log.steps, (std::vector<std::string>{"woke", "handler ends"}));
  EXPECT_TRUE(log.gone);

  // wake_later(): the handler ends first.
  io.restart();  // it ran out of work
  Log later;
  Waiter* w2 = nullptr;
  asio::co_spawn(io, wait_once(w2, later, io), asio::detached);
  io.poll();
  ASSERT_NE(w2, nullptr);
  asio::post(io, [&] {
    w2->wake_later();
    later.steps.push_back("handler ends");
    w2->wake_later();  // nothing parked any more: nothing happens
    w2->wake_now();
  });
  io.poll();
  EXPECT_EQ(later.steps, (std::vector<std::string>{"handler ends", "woke"}));
}

TEST(Waiter, TheCallersCancellationWakesIt) {
  asio::io_context io;
  Log log;
  Waiter* w = nullptr;
  asio::cancellation_signal signal;
  asio::co_spawn(io, wait_once(w, log, io), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  ASSERT_NE(w, nullptr);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log.steps, (std::vector<std::string>{"woke"}));
  EXPECT_TRUE(log.gone);
}

// A coroutine still parked when its io_context goes is destroyed with it
// (the leak checker would also report it otherwise).
TEST(Waiter, ParkedCoroutinesGoWithTheirIoContext) {
  Log first, second;
  {
    asio::io_context io;
    Waiter* a = nullptr;
    Waiter* b = nullptr;
    asio::co_spawn(io, wait_once(a, first, io), asio::detached);
    asio::co_spawn(io, wait_once(b, second, io), asio::detached);
    io.poll();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(first.gone);
  }
  EXPECT_TRUE(first.gone);
  EXPECT_TRUE(second.gone);
  EXPECT_TRUE(first.steps.empty());
  EXPECT_TRUE(second.steps.empty());
}

}  // namespace
}  // namespace morlith::upstream::curl
