#include "jobs/background_jobs.hpp"

#include <gtest/gtest.h>

namespace morlith {
namespace {

struct CountingJob : BackgroundJob {
  int aborts = 0;
  void abort() override { ++aborts; }
};

TEST(BackgroundJobs, AbortRemovesAndStopsOnlyTheNamedJob) {
  BackgroundJobs jobs;
  auto a = std::make_shared<CountingJob>();
  auto b = std::make_shared<CountingJob>();
  jobs.insert("resp_a", a);
  jobs.insert("resp_b", b);
  EXPECT_TRUE(jobs.abort("resp_a"));
  EXPECT_FALSE(jobs.abort("resp_a"));
  EXPECT_EQ(a->aborts, 1);
  EXPECT_EQ(b->aborts, 0);
  EXPECT_FALSE(jobs.contains("resp_a"));
  EXPECT_TRUE(jobs.contains("resp_b"));
  EXPECT_EQ(jobs.size(), 1u);
}

TEST(BackgroundJobs, ReplacedHandleIsDroppedWithoutAbort) {
  BackgroundJobs jobs;
  auto first = std::make_shared<CountingJob>();
  auto second = std::make_shared<CountingJob>();
  jobs.insert("resp_1", first);
  jobs.insert("resp_1", second);
  EXPECT_EQ(first.use_count(), 1);  // the table no longer holds it
  EXPECT_EQ(first->aborts, 0);
  EXPECT_EQ(jobs.remove("resp_1"), second);
  EXPECT_EQ(jobs.remove("resp_1"), nullptr);
  EXPECT_EQ(second->aborts, 0);
}

struct StoppingJob : CountingJob {
  int shut_downs = 0;
  void shut_down() override { ++shut_downs; }
};

// At exit every job is told the server stops (a job with no way of its own
// is aborted); the entries stay until each job ends and removes its own.
TEST(BackgroundJobs, StopAllTellsEveryJobAndKeepsTheEntries) {
  BackgroundJobs jobs;
  auto stopping = std::make_shared<StoppingJob>();
  auto plain = std::make_shared<CountingJob>();
  jobs.insert("resp_s", stopping);
  jobs.insert("resp_p", plain);
  EXPECT_EQ(jobs.stop_all(), 2u);
  EXPECT_EQ(stopping->shut_downs, 1);
  EXPECT_EQ(stopping->aborts, 0);
  EXPECT_EQ(plain->aborts, 1);
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(BackgroundJobs().stop_all(), 0u);
}

}  // namespace
}  // namespace morlith
