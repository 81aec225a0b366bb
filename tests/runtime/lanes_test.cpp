#include "runtime/lanes.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "log/setup.hpp"

namespace morlith::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// CPU time used so far by the thread of `lane`, read on that thread.
std::chrono::nanoseconds lane_cpu(asio::io_context& lane) {
  return asio::post(lane, asio::use_future([] {
           timespec ts{};
           clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
           return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
         }))
      .get();
}

TEST(Lanes, EachLaneIsOneThread) {
  Lanes lanes(3);
  lanes.start();
  std::set<std::thread::id> threads;
  for (unsigned i = 0; i < lanes.size(); ++i) {
    threads.insert(asio::post(lanes.at(i), asio::use_future([] { return std::this_thread::get_id(); })).get());
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);  // this thread is none of them
  lanes.stop();
}

// A lane looks for work for a moment after its last handler, then sleeps:
// an idle lane uses (almost) no CPU, and it still wakes for new work.
TEST(Lanes, IdleLaneSleepsAfterItsSpin) {
  Lanes lanes(1, 200us);
  lanes.start();
  const auto before = lane_cpu(lanes.at(0));
  std::this_thread::sleep_for(300ms);
  const auto after = lane_cpu(lanes.at(0));
  EXPECT_LT(after - before, 30ms);
  lanes.stop();
  lanes.stop();  // twice is fine
}

// Work that comes a few milliseconds apart (a trickling stream) finds the
// lane asleep: after one spin that ran out, the lane stops spinning, so a
// long spin costs nothing here.
TEST(Lanes, LaneWithSparseWorkStopsSpinning) {
  Lanes lanes(1, 3ms);
  lanes.start();
  const auto before = lane_cpu(lanes.at(0));
  for (int i = 0; i < 60; ++i) {
    asio::post(lanes.at(0), [] {});
    std::this_thread::sleep_for(5ms);
  }
  const auto after = lane_cpu(lanes.at(0));
  // Spinning after each piece of work would cost 60 x 3 ms = 180 ms.
  EXPECT_LT(after - before, 40ms);
  lanes.stop();
}

// The same, when each piece of work leaves a second handler ready behind
// it (a resumed coroutine, a cancelled wait's completion): the lane runs it
// without taking it for new work that came at once, and does not start
// spinning for it.
TEST(Lanes, WorkLeftReadyBySparseWorkDoesNotStartASpin) {
  Lanes lanes(1, 3ms);
  lanes.start();
  std::atomic<int> ran{0};
  const auto before = lane_cpu(lanes.at(0));
  for (int i = 0; i < 60; ++i) {
    asio::post(lanes.at(0), [&] { asio::post(lanes.at(0), [&] { ++ran; }); });
    std::this_thread::sleep_for(5ms);
  }
  const auto after = lane_cpu(lanes.at(0));
  EXPECT_EQ(ran.load(), 60);
  EXPECT_LT(after - before, 40ms);
  lanes.stop();
}

TEST(SpinPolicy, SpinsOnlyWhileItPays) {
  SpinPolicy p(200us);
  EXPECT_TRUE(p.should_spin(0us));
  EXPECT_TRUE(p.should_spin(150us));
  EXPECT_FALSE(p.should_spin(200us));  // ran out: the lane sleeps
  p.woke_after(10ms);                  // and its work came late
  EXPECT_FALSE(p.should_spin(0us));
  p.woke_after(20ms);
  EXPECT_FALSE(p.should_spin(0us));
  // Work that comes soon after the last turns spinning on once it does so
  // a few times in a row: one quick wake may be a handler left ready.
  for (int i = 1; i < SpinPolicy::kSoonInARow; ++i) {
    p.woke_after(50us);
    EXPECT_FALSE(p.should_spin(0us)) << i;
  }
  p.woke_after(5ms);  // a late one starts the count again
  for (int i = 1; i < SpinPolicy::kSoonInARow; ++i) p.woke_after(50us);
  EXPECT_FALSE(p.should_spin(0us));
  p.woke_after(50us);
  EXPECT_TRUE(p.should_spin(0us));
  p.woke_after(1s);
  EXPECT_FALSE(p.should_spin(0us));
  EXPECT_FALSE(SpinPolicy(0us).should_spin(0us));  // no spin at all
}

// A lane writes the lines its handlers log in one go after their turn, and
// before it goes to sleep.
TEST(Lanes, LinesLoggedOnALaneAreWrittenAfterItsTurn) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  log::install(std::make_shared<log::FdSink>(fds[1], true, false), log::Filter::default_filter());
  Lanes lanes(1);
  lanes.start();
  std::string seen_inside;
  asio::post(lanes.at(0), asio::use_future([&] {
               log::get("morlith").info("first");
               log::get("morlith").info("second");
               char buf[256];
               const ssize_t n = read(fds[0], buf, sizeof buf);
               if (n > 0) seen_inside.assign(buf, static_cast<std::size_t>(n));
             }))
      .get();
  EXPECT_EQ(seen_inside, "") << "held during the turn";
  std::string out;
  for (int i = 0; i < 400 && out.find("second\n") == std::string::npos; ++i) {
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(out.find("morlith: first\n"), std::string::npos) << out;
  EXPECT_LT(out.find("morlith: first\n"), out.find("morlith: second\n")) << out;
  lanes.stop();
  log::install(nullptr, log::Filter::default_filter());
  close(fds[0]);
}

// Work given to at_rest() on a lane waits for every handler already due,
// including those they post in turn, and runs before the lane waits again;
// on a thread that is not a lane's it is posted instead. A stopping lane
// runs what is left.
TEST(Lanes, WorkAtRestRunsOnceTheReadyHandlersHaveRun) {
  Lanes lanes(1);
  lanes.start();
  asio::io_context& lane = lanes.at(0);
  std::string order;  // touched on the lane only
  std::promise<std::string> done;
  asio::post(lane, [&] {
    at_rest(lane, [&] {
      order += "R";
      done.set_value(order);
    });
    order += "a";
    asio::post(lane, [&] {
      order += "b";
      asio::post(lane, [&] { order += "c"; });
    });
  });
  EXPECT_EQ(done.get_future().get(), "abcR");

  asio::io_context own(1);
  std::string off;
  at_rest(own, [&] { off += "R"; });  // not on a lane: posted
  asio::post(own, [&] { off += "b"; });
  own.run();
  EXPECT_EQ(off, "Rb");

  std::atomic<bool> ran{false};
  std::promise<void> stopped;
  asio::post(lane, [&] {
    at_rest(lane, [&] { ran = true; });
    lane.stop();  // the lane stops before it rests
    stopped.set_value();
  });
  stopped.get_future().get();
  lanes.stop();
  EXPECT_TRUE(ran.load());
}

// A coroutine on a strand of one lane that waits on a timer of another
// (a request whose upstream read sits in another lane's reactor) and is
// still waiting when the lanes go: it is dropped on every lane before any
// lane's io_context is freed, however the lanes end.
TEST(Lanes, WorkWaitingAcrossLanesIsDroppedBeforeAnyLaneGoes) {
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished" : "destroyed");
    auto held = std::make_shared<int>(0);  // what the coroutine holds
    {
      Lanes lanes(3);
      lanes.start();
      std::promise<void> waiting;
      auto strand = asio::make_strand(lanes.at(0));
      asio::co_spawn(
          strand,
          [&lanes, &waiting, held]() -> asio::awaitable<void> {
            asio::steady_timer t(lanes.at(2), std::chrono::hours(1));
            waiting.set_value();
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          },
          asio::detached);
      waiting.get_future().get();
      if (finished) lanes.finish();
      // `strand` is the last hold on its lane's strand: it goes first.
    }
    EXPECT_EQ(held.use_count(), 1);  // the coroutine is gone
  }
}

// finish() runs what the stopped lanes have ready, one lane's handlers
// handing work to another, on the calling thread; what only waits is
// dropped without running.
TEST(Lanes, FinishRunsTheReadyHandlersAndDropsTheWaits) {
  Lanes lanes(2);
  lanes.start();
  lanes.stop();
  std::string ran;
  asio::post(lanes.at(1), [&] {
    ran += "1";
    asio::post(lanes.at(0), [&] {
      ran += "0";
      asio::post(lanes.at(1), [&] { ran += "1"; });
    });
  });
  auto waited = std::make_shared<int>(0);
  asio::steady_timer t(lanes.at(0), std::chrono::hours(1));
  bool fired = false;
  t.async_wait([&fired, waited](const boost::system::error_code&) { fired = true; });
  lanes.finish();
  EXPECT_EQ(ran, "101");
  EXPECT_FALSE(fired);
  EXPECT_EQ(waited.use_count(), 1);  // its handler is gone
}

}  // namespace
}  // namespace morlith::runtime
