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

}  // namespace
}  // namespace morlith
