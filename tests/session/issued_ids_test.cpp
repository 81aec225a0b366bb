#include "session/issued_ids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace morlith {
namespace {

TEST(IssuedIds, AnIdIsIssuedOnceAndNeverForgotten) {
  IssuedIds ids;
  EXPECT_FALSE(ids.issued("call_0"));
  EXPECT_TRUE(ids.issue("call_0"));
  EXPECT_TRUE(ids.issued("call_0"));
  EXPECT_FALSE(ids.issue("call_0"));
  EXPECT_FALSE(ids.issue(""));
  EXPECT_FALSE(ids.issued(""));
  // Many more ids later, the first is still known.
  int refused = 0;
  for (int i = 1; i <= 200000; ++i) refused += !ids.issue("call_" + std::to_string(i));
  EXPECT_FALSE(ids.issue("call_0"));
  EXPECT_TRUE(ids.issued("call_200000"));
  // New ids taken for issued ones are rare at this fill (about two in a
  // million); a filter that refused most would still pass the checks above.
  EXPECT_LE(refused, 20);
}

// Threads that race to issue the same ids: each id goes to exactly one.
TEST(IssuedIds, ConcurrentIssuesGiveEachIdOnce) {
  IssuedIds ids;
  constexpr int kThreads = 8;
  constexpr int kIds = 2000;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIds; ++i) granted += ids.issue("id_" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), kIds);
}

}  // namespace
}  // namespace morlith
