#include "session/order_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>

namespace morlith::session {
namespace {

TEST(OrderQueue, CompactionKeepsFirstLiveOccurrencesInOrder) {
  OrderQueue<std::string> q(8);
  const std::set<std::string> live = {"b", "d", "a"};
  auto is_live = [&](const std::string& k) { return live.contains(k); };
  auto lock = q.lock();
  // Below the threshold nothing is dropped, duplicates and dead keys alike.
  for (const char* k : {"a", "x", "b", "a", "y", "b", "d"}) q.push_back(lock, k, is_live);
  EXPECT_EQ(q.size(lock), 7u);
  q.push_back(lock, "x", is_live);  // the 8th key triggers compaction
  EXPECT_EQ(q.snapshot(lock), (std::deque<std::string>{"a", "b", "d"}));
  EXPECT_EQ(q.compact_at(lock), 8u);  // never below the floor
  EXPECT_EQ(q.pop_front(lock), "a");
  EXPECT_EQ(q.pop_front(lock), "b");
  EXPECT_EQ(q.pop_front(lock), "d");
  EXPECT_EQ(q.pop_front(lock), std::nullopt);
}

TEST(OrderQueue, ThresholdGrowsWithTheLiveKeys) {
  OrderQueue<int> q(4);
  auto lock = q.lock();
  auto all_live = [](int) { return true; };
  for (int i = 0; i < 4; ++i) q.push_back(lock, i, all_live);
  EXPECT_EQ(q.size(lock), 4u);      // all live: nothing dropped
  EXPECT_EQ(q.compact_at(lock), 8u);  // so the next compaction waits for 8
  for (int i = 4; i < 7; ++i) q.push_back(lock, i, all_live);
  EXPECT_EQ(q.size(lock), 7u);
  EXPECT_EQ(q.compact_at(lock), 8u);
}

}  // namespace
}  // namespace morlith::session
