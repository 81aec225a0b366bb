/*
 * Exercises ShardedMap, a map split into a given number of shards, through its single-key calls,
 * its callback reads and edits, its bulk removals and its walk, then under contention from several
 * threads. The first test chains calls on one map, so each check depends on the state left by the
 * calls before it. The second checks the final contents against what the threads' disjoint key
 * ranges imply.
 */
#include "common/sharded_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace morlith {
namespace {

TEST(ShardedMap, BasicOperations) {
  ShardedMap<std::string, int> m(4);
  EXPECT_TRUE(m.empty());
  m.insert_or_assign("a", 1);
  // "a" still holds 1 here: insert_if_absent reports false and leaves the stored value alone.
  EXPECT_FALSE(m.insert_if_absent("a", 2));
  EXPECT_TRUE(m.insert_if_absent("b", 3));
  m.insert_or_assign("a", 5);
  EXPECT_EQ(m.get("a"), 5);
  EXPECT_EQ(m.get("zz"), std::nullopt);
  EXPECT_TRUE(m.contains("b"));
  EXPECT_EQ(m.size(), 2u);

  EXPECT_EQ(m.with("a", [](const int& v) { return v * 10; }), std::optional<int>(50));
  EXPECT_EQ(m.with("zz", [](const int& v) { return v; }), std::nullopt);
  EXPECT_TRUE(m.with("a", [](const int&) {}));
  EXPECT_FALSE(m.with("zz", [](const int&) {}));

  EXPECT_TRUE(m.update("a", [](int& v) { v += 1; }));
  EXPECT_FALSE(m.update("zz", [](int& v) { v += 1; }));
  EXPECT_EQ(m.get("a"), 6);
  EXPECT_FALSE(m.contains("zz"));

  EXPECT_TRUE(m.upsert("c", 100, [](int& v) { v += 1; }));
  // The stored 102 shows that the callback also runs on the insert. The first call turns 100 into
  // 101, and the second turns it into 102 and returns false because the key already existed.
  EXPECT_FALSE(m.upsert("c", 100, [](int& v) { v += 1; }));
  EXPECT_EQ(m.get("c"), 102);

  // update_or_erase: the entry goes when the callback says so.
  EXPECT_TRUE(m.update_or_erase("c", [](int& v) { return --v == 0; }));
  EXPECT_EQ(m.get("c"), 101);
  EXPECT_TRUE(m.update_or_erase("c", [](int& v) { return v > 100; }));
  EXPECT_FALSE(m.contains("c"));
  EXPECT_FALSE(m.update_or_erase("c", [](int&) { return true; }));
  EXPECT_EQ(m.size(), 2u);
  m.insert_or_assign("c", 102);

  EXPECT_EQ(m.erase("b"), 3);
  EXPECT_EQ(m.erase("b"), std::nullopt);
  // Only "c" (102) passes, since "a" holds 6, so exactly one entry goes.
  EXPECT_EQ(m.erase_if([](const std::string&, const int& v) { return v > 100; }), 1u);
  EXPECT_EQ(m.size(), 1u);

  // for_each runs without a lock, so the callback may use the map.
  m.for_each([&](const std::string& k, const int&) { m.insert_or_assign(k + "2", 0); });
  // The size is two, not three, because "a2", added during the walk, is not itself visited.
  EXPECT_EQ(m.size(), 2u);
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, ConcurrentWritersAndReaders) {
  ShardedMap<int, int> m(8);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread owns a disjoint key range. Since 2000 is even, a key's parity matches i, so
        // the odd keys are the erased ones.
        const int key = t * kPerThread + i;
        m.insert_or_assign(key, key);
        m.upsert(-1, 0, [](int& v) { ++v; });  // one shared counter, contended
        m.update(key, [](int& v) { v *= 2; });
        (void)m.get(key / 2);
        if (i % 2 == 1) (void)m.erase(key);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(m.get(-1), kThreads * kPerThread);
  // Half of the 12000 keys survive, plus the shared counter at -1.
  EXPECT_EQ(m.size(), static_cast<size_t>(kThreads * kPerThread / 2 + 1));
  for (int key = 0; key < kThreads * kPerThread; ++key) {
    if (key % 2 == 0) {
      ASSERT_EQ(m.get(key), key * 2) << key;
    } else {
      ASSERT_FALSE(m.contains(key)) << key;
    }
  }
}

}  // namespace
}  // namespace morlith
