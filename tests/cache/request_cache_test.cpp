#include "cache/request_cache.hpp"

#include <gtest/gtest.h>
#include "support/log_capture.hpp"

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace morlith {
namespace {


CachedResponse entry(std::string text) {
  CachedResponse r;
  r.text = std::move(text);
  return r;
}

TEST(RequestCache, EmptyCacheMissesWithoutTouchingTheQueue) {
  RequestCache cache;
  EXPECT_EQ(cache.get(1), std::nullopt);
  EXPECT_TRUE(cache.queue().empty());
}

TEST(RequestCache, TheHundredTwentyNinthInsertEvictsTheFirst) {
  RequestCache cache;
  testing_support::LogCapture logs;
  for (uint64_t k = 1; k <= 129; ++k) cache.insert(k, entry("v"));
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_EQ(cache.get(1), std::nullopt);
  for (uint64_t k = 2; k <= 129; ++k) EXPECT_TRUE(cache.get(k)) << k;
  EXPECT_EQ(logs.lines().back(), "INFO morlith::cache: request cache: stored entry (total: 128)");
}

TEST(RequestCache, AHitMakesAKeyMostRecentlyUsed) {
  RequestCache cache;
  for (uint64_t k = 1; k <= 128; ++k) cache.insert(k, entry("v"));
  ASSERT_TRUE(cache.get(1));
  EXPECT_EQ(cache.queue().back(), 1u);
  cache.insert(1000, entry("new"));
  EXPECT_TRUE(cache.get(1));
  EXPECT_EQ(cache.get(2), std::nullopt);
}

TEST(RequestCache, ReinsertingKeepsOneEntryAndQueuesTheKeyTwice) {
  RequestCache cache;
  cache.insert(7, entry("first"));
  cache.insert(7, entry("second"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get(7)->text, "second");
  EXPECT_EQ(cache.queue(), (std::vector<uint64_t>{7, 7}));
}

TEST(RequestCache, ReinsertedKeyIsEvictedAtItsEarlierPlace) {
  RequestCache cache;
  cache.insert(1, entry("a"));
  for (uint64_t k = 2; k <= 10; ++k) cache.insert(k, entry("v"));
  cache.insert(1, entry("again"));  // queued again at the back; its first place stays
  for (uint64_t k = 11; k <= 128; ++k) cache.insert(k, entry("v"));
  ASSERT_EQ(cache.size(), 128u);
  cache.insert(129, entry("v"));
  EXPECT_EQ(cache.get(1), std::nullopt);
  EXPECT_TRUE(cache.get(2));
}

TEST(RequestCache, StalePositionsDoNotLetTheCacheGrow) {
  RequestCache cache;
  for (uint64_t k = 1; k <= 5; ++k) {
    cache.insert(k, entry("v"));
    cache.insert(k, entry("again"));  // each key queued twice
  }
  for (uint64_t k = 100; k < 600; ++k) {
    cache.insert(k, entry("v"));
    ASSERT_LE(cache.size(), RequestCache::kMaxEntries) << "after key " << k;
  }
  EXPECT_EQ(cache.size(), RequestCache::kMaxEntries);
  EXPECT_TRUE(cache.get(599));
  EXPECT_EQ(cache.get(600 - 129), std::nullopt);
}

TEST(RequestCache, RepeatedInsertsOfOneKeyDoNotGrowTheQueueWithoutBound) {
  RequestCache cache;
  for (uint64_t k = 1; k <= 10; ++k) cache.insert(k, entry("v"));
  for (int i = 0; i < 10000; ++i) cache.insert(99, entry("hot"));
  EXPECT_LE(cache.queue().size(), 4 * RequestCache::kMaxEntries);
  EXPECT_EQ(cache.size(), 11u);
  // The order of the other keys is untouched: filling up evicts 1 first.
  for (uint64_t k = 100; k < 100 + 117; ++k) cache.insert(k, entry("fill"));
  EXPECT_EQ(cache.size(), 128u);
  cache.insert(500, entry("one more"));
  EXPECT_EQ(cache.get(1), std::nullopt);
  EXPECT_TRUE(cache.get(2));
}

TEST(RequestCache, HitsAreCopies) {
  RequestCache cache;
  CachedResponse r = entry("text");
  r.reasoning = "why";
  r.tool_calls = {{"call_1", "exec_command", R"({"cmd":"ls"})"}};
  r.usage.emplace();
  r.usage->prompt_tokens = 3;
  r.usage->completion_tokens = 2;
  r.usage->total_tokens = 5;
  r.usage->prompt_cache_hit_tokens = 1;
  r.stored_at = 1700000000;
  cache.insert(5, r);
  std::optional<CachedResponse> hit = cache.get(5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, r);
  for (uint64_t k = 6; k < 6 + 200; ++k) cache.insert(k, entry("evict"));
  EXPECT_EQ(cache.get(5), std::nullopt);
  EXPECT_EQ(*hit, r);

  RequestCache other = cache;  // a second handle on the same cache
  other.insert(5, entry("shared"));
  EXPECT_EQ(cache.get(5)->text, "shared");
}

TEST(RequestCache, KeysFollowTheWrittenRequest) {
  ChatRequest base;
  base.model = "m";
  ChatMessage user;
  user.role = "user";
  user.content = json::Value("hi");
  base.messages.push_back(user);

  const uint64_t base_key = RequestCache::hash_request(base);
  EXPECT_EQ(RequestCache::hash_request(ChatRequest(base)), base_key);
  EXPECT_EQ(RequestCache::hash_request_text(base.serialize()), base_key);

  struct Case {
    const char* name;
    void (*change)(ChatRequest&);
  };
  const Case cases[] = {
      {"user", [](ChatRequest& r) { r.user = "u"; }},
      {"stream options", [](ChatRequest& r) { r.stream_options = StreamOptions{false}; }},
      {"stream", [](ChatRequest& r) { r.stream = true; }},
      {"message text", [](ChatRequest& r) { r.messages[0].content = json::Value("hi!"); }},
      {"model", [](ChatRequest& r) { r.model = "n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest changed = base;
    c.change(changed);
    EXPECT_NE(RequestCache::hash_request(changed), base_key);
  }
}

TEST(RequestCache, ConcurrentInsertsNeverPassTheCap) {
  RequestCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (uint64_t i = 0; i < 2000; ++i) {
        cache.insert(t * 100000 + i, entry("x"));
        (void)cache.get(t * 100000 + i / 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), RequestCache::kMaxEntries);
  EXPECT_EQ(cache.queue().size(), RequestCache::kMaxEntries);
}

}  // namespace
}  // namespace morlith
