/*
 * Tests RequestCache's eviction by entry count and by byte budget, its recency queue, its request
 * keys, its copies and its behaviour under threads. Small builders make answers of known shape.
 * requested_bytes estimates from the libstdc++ and json layout what an answer really asks the
 * allocator for, so the tests can hold it against the cache's own entry_bytes count. The queue
 * keeps keys oldest first: get moves a key to the back, while inserting a key already held appends
 * a second position and leaves the first one where it was.
 */
#include "cache/request_cache.hpp"

#include <gtest/gtest.h>
#include "support/log_capture.hpp"

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace morlith {
namespace {


// Builds an answer holding only text, the small filler that most tests insert.
CachedResponse entry(std::string text) {
  CachedResponse r;
  r.text = std::move(text);
  return r;
}

// An answer with one computer action's screenshot of about `bytes` bytes,
// as a local output keeps it.
CachedResponse with_screenshot(std::size_t bytes, char fill = 'A') {
  CachedResponse r = entry("done");
  r.tool_calls = {{"call_1", "computer", R"({"action":"screenshot"})"}};
  json::Value output = json::Value::object();
  output["type"] = "computer_screenshot";
  // The string is the 22-byte data-URL header followed by `bytes` copies of `fill`, so it alone
  // puts more than `bytes` on the heap.
  output["image_url"] = "data:image/png;base64," + std::string(bytes, fill);
  r.local_outputs = {{0, "completed", std::move(output)}};
  return r;
}

// A 200 kB answer built as the live stream builds it, by appending deltas:
// its text has room to spare.
CachedResponse streamed_answer(std::uint64_t n) {
  CachedResponse r;
  while (r.text.size() < 200 * 1024) r.text += " tok" + std::to_string(n % 10);
  return r;
}

// A local output of 1,000 small parts, each built by appending: arrays,
// strings and keys with room to spare, short and long texts mixed.
CachedResponse many_small_parts(std::uint64_t n) {
  CachedResponse r = entry("listed");
  r.tool_calls = {{"call_1", "mcp__files__list", R"({"path":"/srv"})"}};
  r.local_outputs.push_back({0, "completed", json::Value::object()});
  json::Value& content = r.local_outputs[0].output["content"];
  for (std::uint64_t i = 0; i < 1000; ++i) {
    // Even parts get a short name such as f12 that fits a string's inline 15 bytes. Odd parts get
    // a name longer than 15 bytes, which lives on the heap.
    std::string name = i % 2 == 0 ? "f" : "/srv/data/file-";
    name += std::to_string(i + n);
    // Parts are appended one at a time, so the array's capacity can end above its 1,000 items.
    json::Value& part = content.emplace_back(json::Value::object());
    part["type"] = "text";
    part["text"] = std::move(name);
    part["size"] = i;
    // The 34-byte key grows by appending and is then moved into the object, so the object can keep
    // the grown buffer.
    std::string key = "last_modified_unix_seconds_of_";
    key += "file";
    part[std::move(key)] = i;
  }
  return r;
}

// The bytes `r` asks the allocator for, by the room each part really has
// (libstdc++: a string past its own 15 bytes holds capacity + 1 on the heap;
// an object member sits in a tree node of a colour and three links).
std::size_t requested_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
// Strings count their string object and buffer, arrays count their vector and every slot of their
// capacity, and objects count their map and one node per member. Scalars add nothing, because
// their value sits in the slot the parent already counted.
std::size_t requested_bytes(const json::Value& v) {
  std::size_t n = 0;
  if (v.is_string()) {
    n += sizeof(json::Value::string_t) + requested_bytes(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    const auto& items = v.get_ref<const json::Value::array_t&>();
    // Counting capacity rather than size makes an array with spare slots cost more than its copy.
    n += sizeof(items) + items.capacity() * sizeof(json::Value);
    for (const json::Value& item : items) n += requested_bytes(item);
  } else if (v.is_object()) {
    n += sizeof(json::Value::object_t);
    for (const auto& [key, member] : v.get_ref<const json::Value::object_t&>()) {
      // For each member this counts a node of four pointer-sized words, the key and value pair,
      // and then whatever the key and the value hold on the heap.
      n += 4 * sizeof(void*) + sizeof(json::Value::object_t::value_type) + requested_bytes(key) +
           requested_bytes(member);
    }
  }
  return n;
}
// Counts both strings, the slots of both vectors by capacity, each call's three strings, and each
// output's status and json. Parts held inline in the answer, such as the optional usage, add
// nothing here.
std::size_t requested_bytes(const CachedResponse& r) {
  std::size_t n = requested_bytes(r.text) + requested_bytes(r.reasoning) +
                  r.tool_calls.capacity() * sizeof(CachedToolCall) +
                  r.local_outputs.capacity() * sizeof(CachedLocalOutput);
  for (const CachedToolCall& c : r.tool_calls) {
    n += requested_bytes(c.id) + requested_bytes(c.name) + requested_bytes(c.arguments);
  }
  for (const CachedLocalOutput& o : r.local_outputs) n += requested_bytes(o.status) + requested_bytes(o.output);
  return n;
}

// The byte total must always be the sum over the entries held. Reading
// them moves them in the recency order, so this comes last in a test.
std::uint64_t held_bytes(const RequestCache& cache, const std::vector<std::uint64_t>& keys) {
  std::uint64_t sum = 0;
  std::size_t found = 0;
  for (std::uint64_t key : keys) {
    // get returns a copy, and entry_bytes counts a copy the same as its source, so summing the
    // copies gives the stored total.
    if (std::optional<CachedResponse> hit = cache.get(key)) {
      sum += RequestCache::entry_bytes(*hit);
      ++found;
    }
  }
  // If an entry were held under a key missing from the list, found would fall short of size().
  EXPECT_EQ(found, cache.size()) << "an entry outside the keys looked at";
  return sum;
}

TEST(RequestCache, EmptyCacheMissesWithoutTouchingTheQueue) {
  RequestCache cache;
  // A miss on an empty cache must not queue a position for the key it looked up.
  EXPECT_EQ(cache.get(1), std::nullopt);
  EXPECT_TRUE(cache.queue().empty());
}

TEST(RequestCache, TheHundredTwentyNinthInsertEvictsTheFirst) {
  RequestCache cache;
  testing_support::LogCapture logs;
  // The cap here is 128, so inserting keys 1 to 129 pushes out key 1, the oldest.
  for (uint64_t k = 1; k <= 129; ++k) cache.insert(k, entry("v"));
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_EQ(cache.get(1), std::nullopt);
  for (uint64_t k = 2; k <= 129; ++k) EXPECT_TRUE(cache.get(k)) << k;
  // The last log line counts entries after the eviction that made room, so it reads 128, not 129.
  EXPECT_EQ(logs.lines().back(), "INFO morlith::cache: request cache: stored entry (total: 128)");
}

TEST(RequestCache, AHitMakesAKeyMostRecentlyUsed) {
  RequestCache cache;
  for (uint64_t k = 1; k <= 128; ++k) cache.insert(k, entry("v"));
  // Reading key 1 moves it to the back, so the next insert past the cap evicts 2, which is now at
  // the front.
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
  // Replacing 7's value keeps its first position in the queue and appends another, so the queue
  // holds two positions for a single entry.
  EXPECT_EQ(cache.queue(), (std::vector<uint64_t>{7, 7}));
}

TEST(RequestCache, ReinsertedKeyIsEvictedAtItsEarlierPlace) {
  RequestCache cache;
  cache.insert(1, entry("a"));
  for (uint64_t k = 2; k <= 10; ++k) cache.insert(k, entry("v"));
  cache.insert(1, entry("again"));  // queued again at the back; its first place stays
  for (uint64_t k = 11; k <= 128; ++k) cache.insert(k, entry("v"));
  ASSERT_EQ(cache.size(), 128u);
  // With 128 entries held, key 1's first position is still at the front, so inserting 129 evicts 1
  // despite its later reinsert, and 2 survives.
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
    // Popping a position whose key is already gone must not count as freeing room, or the cache
    // would pass the cap.
    ASSERT_LE(cache.size(), RequestCache::kMaxEntries) << "after key " << k;
  }
  EXPECT_EQ(cache.size(), RequestCache::kMaxEntries);
  EXPECT_TRUE(cache.get(599));
  // The last 128 keys, 472 to 599, remain; 471 was the last one evicted.
  EXPECT_EQ(cache.get(600 - 129), std::nullopt);
}

TEST(RequestCache, RepeatedInsertsOfOneKeyDoNotGrowTheQueueWithoutBound) {
  RequestCache cache;
  for (uint64_t k = 1; k <= 10; ++k) cache.insert(k, entry("v"));
  for (int i = 0; i < 10000; ++i) cache.insert(99, entry("hot"));
  // Keeping every position would leave 10,010 of them. The queue must stay within 512, four times
  // the cap, while 99 stays a single entry.
  EXPECT_LE(cache.queue().size(), 4 * RequestCache::kMaxEntries);
  EXPECT_EQ(cache.size(), 11u);
  // The order of the other keys is untouched: filling up evicts 1 first.
  for (uint64_t k = 100; k < 100 + 117; ++k) cache.insert(k, entry("fill"));
  // Keys 1 to 10, key 99 and the 117 fill keys make 128.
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
  // Two hundred more keys push 5 out, yet the earlier hit is unchanged, so it holds its own data.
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

  // The key comes from the request as written: a copied request, and hashing serialize()'s text,
  // both give the same value.
  const uint64_t base_key = RequestCache::hash_request(base);
  EXPECT_EQ(RequestCache::hash_request(ChatRequest(base)), base_key);
  EXPECT_EQ(RequestCache::hash_request_text(base.serialize()), base_key);

  struct Case {
    const char* name;
    void (*change)(ChatRequest&);
  };
  // Each case changes one field and must change the key, even when it only adds stream options
  // with a false flag.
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
        // Key ranges never overlap between threads. Each thread also reads a key half as far
        // along, which may already be evicted.
        cache.insert(t * 100000 + i, entry("x"));
        (void)cache.get(t * 100000 + i / 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every insert is a new key and reads only move keys, so no stale position is left and the queue
  // ends as long as the map.
  EXPECT_EQ(cache.size(), RequestCache::kMaxEntries);
  EXPECT_EQ(cache.queue().size(), RequestCache::kMaxEntries);
}

TEST(RequestCache, EntryBytesCountEveryPartOfAnAnswer) {
  const CachedResponse base = with_screenshot(10);
  const std::size_t base_bytes = RequestCache::entry_bytes(base);
  EXPECT_EQ(RequestCache::entry_bytes(CachedResponse(base)), base_bytes);  // copies alike

  const std::string kilo(1000, 'x');
  struct Case {
    const char* name;
    void (*grow)(CachedResponse&, const std::string&);
  };
  // Each case grows one heap-holding part by 1,000 bytes, and the count must rise by at least that
  // much.
  const Case cases[] = {
      {"text", [](CachedResponse& r, const std::string& k) { r.text += k; }},
      {"reasoning", [](CachedResponse& r, const std::string& k) { r.reasoning += k; }},
      {"call id", [](CachedResponse& r, const std::string& k) { r.tool_calls[0].id += k; }},
      {"call name", [](CachedResponse& r, const std::string& k) { r.tool_calls[0].name += k; }},
      {"call arguments",
       [](CachedResponse& r, const std::string& k) { r.tool_calls[0].arguments += k; }},
      {"another call", [](CachedResponse& r, const std::string& k) {
         // A second call with an empty id and name carries the 1,000 bytes in its arguments.
         r.tool_calls.push_back({"", "", k});
       }},
      {"output status", [](CachedResponse& r, const std::string& k) { r.local_outputs[0].status += k; }},
      {"output string",
       [](CachedResponse& r, const std::string& k) {
         r.local_outputs[0].output["image_url"] = r.local_outputs[0].output["image_url"].get<std::string>() + k;
       }},
      {"output key", [](CachedResponse& r, const std::string& k) { r.local_outputs[0].output[k] = 1; }},
      {"string deep in the output",
       [](CachedResponse& r, const std::string& k) {
         r.local_outputs[0].output["content"] = json::Value::array({json::Value::object({{"text", k}})});
       }},
      {"another output",
       [](CachedResponse& r, const std::string& k) { r.local_outputs.push_back({0, "completed", k}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedResponse grown = base;
    c.grow(grown, kilo);
    EXPECT_GE(RequestCache::entry_bytes(grown), base_bytes + kilo.size());
  }
}

TEST(RequestCache, TheByteBudgetEvictsTheLeastRecentlyUsedFirst) {
  const CachedResponse big = with_screenshot(1 << 20);  // a screenshot of 1 MiB
  const std::size_t each = RequestCache::entry_bytes(big);
  ASSERT_GT(each, std::size_t{1} << 20);
  // Each entry costs a little over 1 MiB. A budget of three and a half entries holds three, so a
  // fourth forces one out.
  RequestCache cache(3 * each + each / 2);  // room for three
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k = 1; k <= 3; ++k) {
    cache.insert(k, big);
    keys.push_back(k);
  }
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.bytes(), 3 * each);

  ASSERT_TRUE(cache.get(1));  // read: now the most recently used
  // Key 1 was just read, so 2 is at the front and inserting 4 evicts it, leaving 3, 1, 4 in order.
  cache.insert(4, big);
  keys.push_back(4);
  EXPECT_EQ(cache.get(2), std::nullopt);
  EXPECT_EQ(cache.queue(), (std::vector<std::uint64_t>{3, 1, 4}));

  // Smaller answers fill the room a large one leaves; a large one again
  // takes as many as it needs from the front.
  for (std::uint64_t k = 5; k < 40; ++k) {
    // Keys 5, 10 and so on up to 35 are large and the rest are 100 KiB screenshots. The total must
    // stay within budget after each insert, however many entries a large one displaces.
    cache.insert(k, k % 5 == 0 ? big : with_screenshot(100 * 1024));
    keys.push_back(k);
    ASSERT_LE(cache.bytes(), cache.max_bytes()) << "after key " << k;
  }
  EXPECT_TRUE(cache.get(39));
  EXPECT_EQ(cache.get(3), std::nullopt);
  EXPECT_EQ(cache.bytes(), held_bytes(cache, keys));
}

TEST(RequestCache, AnAnswerLargerThanTheBudgetIsNotStored) {
  RequestCache cache(1 << 20);
  cache.insert(1, entry("a"));
  cache.insert(2, entry("b"));
  const std::uint64_t before = cache.bytes();

  // A 1 MiB screenshot alone passes the 1 MiB budget once its header and overhead are counted, so
  // it is refused without evicting anything.
  cache.insert(3, with_screenshot(1 << 20));
  cache.insert(1, with_screenshot(1 << 20));  // nor does it replace one
  EXPECT_EQ(cache.queue(), (std::vector<std::uint64_t>{1, 2}));  // nothing evicted or queued
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), before);
  EXPECT_EQ(cache.get(3), std::nullopt);
  // Key 1 keeps its old value because its larger replacement was refused.
  EXPECT_EQ(cache.get(1)->text, "a");

  RequestCache none(0);  // a budget of nothing keeps nothing
  none.insert(1, entry(""));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.bytes(), 0u);
  EXPECT_TRUE(none.queue().empty());
}

TEST(RequestCache, ReplacingAKeyKeepsTheByteTotalExact) {
  const CachedResponse big = with_screenshot(512 * 1024);
  const CachedResponse small = entry("small");
  const std::size_t each = RequestCache::entry_bytes(big);
  {
    RequestCache cache(2 * each + each / 2);
    cache.insert(7, small);
    cache.insert(7, big);
    // The total follows 7's current value, not the sum of the values it has held.
    EXPECT_EQ(cache.bytes(), each);
    cache.insert(7, small);
    EXPECT_EQ(cache.bytes(), RequestCache::entry_bytes(small));
  }
  // A larger answer for 7 needs room: 7's own earlier place is the oldest
  // and goes first (freeing nothing, as the new value replaces it anyway),
  // then 8. Counting 7's old bytes twice would keep 8 and pass the budget.
  RequestCache cache(2 * each + each / 2);
  cache.insert(7, big);
  cache.insert(8, big);
  cache.insert(9, small);
  // The new 7 costs about 1.6 big entries. Keeping 8 beside it and 9 would come to about 2.6 plus
  // the small one, past 2.5, so 8 must go.
  cache.insert(7, with_screenshot(800 * 1024));
  EXPECT_LE(cache.bytes(), cache.max_bytes());
  EXPECT_EQ(cache.get(8), std::nullopt);
  EXPECT_TRUE(cache.get(9));
  // The new 7 is stored whole: its image_url is the 22-byte header plus 800 KiB.
  EXPECT_EQ(cache.get(7)->local_outputs[0].output["image_url"].get<std::string>().size(),
            std::string("data:image/png;base64,").size() + 800 * 1024);
  EXPECT_EQ(cache.bytes(), held_bytes(cache, {7, 8, 9}));
}

TEST(RequestCache, ConcurrentInsertsNeverPassTheBudget) {
  // The budget is ten 64 KiB-screenshot entries. Writes cycle through 32, 64 and 96 KiB, so
  // entries of mixed size keep replacing and evicting one another.
  const std::size_t unit = RequestCache::entry_bytes(with_screenshot(64 * 1024));
  RequestCache cache(10 * unit);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (uint64_t i = 0; i < 300; ++i) {
        // i % 50 reuses each of a thread's 50 keys six times in 300 inserts, so many inserts
        // replace a held entry.
        const uint64_t key = t * 100000 + i % 50;  // replacements among them
        cache.insert(key, with_screenshot((1 + i % 3) * 32 * 1024, static_cast<char>('A' + t)));
        (void)cache.get(t * 100000 + i / 2 % 50);
        // Each thread checks the total after each of its own steps while the other threads keep
        // inserting.
        ASSERT_LE(cache.bytes(), cache.max_bytes());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> keys;
  // These are all the keys any thread could have left behind, 50 per thread.
  for (uint64_t t = 0; t < 4; ++t) {
    for (uint64_t i = 0; i < 50; ++i) keys.push_back(t * 100000 + i);
  }
  EXPECT_GT(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), held_bytes(cache, keys));
}

// Built with room to spare, an answer is stored without it: what an entry
// holds is within what it is counted for, so the entries together stay
// within the budget.
TEST(RequestCache, EntriesHoldNoMoreThanTheyAreCountedFor) {
  struct Case {
    const char* name;
    CachedResponse (*make)(std::uint64_t);
  };
  const Case cases[] = {
      {"text streamed in deltas", streamed_answer},
      {"output of many small parts", many_small_parts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CachedResponse built = c.make(0);
    // A copy allocates no spare room, so the built answer must ask for more than its copy or the
    // case tests nothing.
    ASSERT_GT(requested_bytes(built), requested_bytes(CachedResponse(built))) << "no room to spare";

    RequestCache cache(RequestCache::budget_from_mib(2));
    for (std::uint64_t k = 0; k < 12; ++k) cache.insert(k, c.make(k));
    // More than one entry must be held so the sum below covers several stored entries.
    ASSERT_GT(cache.size(), 1u);
    std::size_t held = 0;
    for (std::uint64_t k = 0; k < 12; ++k) {
      (void)cache.inspect(k, [&](const CachedResponse& stored) {
        EXPECT_GE(RequestCache::entry_bytes(stored), requested_bytes(stored)) << "key " << k;
        // Asking for the same as its copy shows the cache kept no spare room.
        EXPECT_EQ(requested_bytes(stored), requested_bytes(CachedResponse(stored))) << "room to spare, key " << k;
        held += requested_bytes(stored);
      });
    }
    // So the real allocations of all held entries fit within the budget.
    EXPECT_LE(held, cache.max_bytes());
    EXPECT_EQ(cache.get(11), c.make(11));  // shrunk, not changed
  }
}

}  // namespace
}  // namespace morlith
