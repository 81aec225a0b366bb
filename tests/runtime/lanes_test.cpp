#include "runtime/lanes.hpp"

#include <time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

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

}  // namespace
}  // namespace morlith::runtime
