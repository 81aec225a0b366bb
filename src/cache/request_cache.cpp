#include "cache/request_cache.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <spdlog/logger.h>

#include "common/sharded_map.hpp"
#include "common/siphash.hpp"
#include "log/log.hpp"

namespace morlith {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("morlith::cache");
  return l;
}

// The queue holds a key once per insert, so repeated inserts of one key can
// lengthen it without adding entries. Past this many keys (and past twice
// the size after the previous compaction) it keeps only the first position
// of each cached key: the position that decides its eviction.
constexpr std::size_t kCompactFloor = 4 * RequestCache::kMaxEntries;

}  // namespace

struct RequestCache::State {
  ShardedMap<std::uint64_t, CachedResponse> entries;
  std::mutex order_mutex;
  std::deque<std::uint64_t> order;  // front: least recently used
  std::size_t compact_at = kCompactFloor;

  // Requires order_mutex. `pending` is the key being inserted, which is not
  // in `entries` yet.
  void compact(std::uint64_t pending) {
    std::unordered_set<std::uint64_t> seen;
    std::deque<std::uint64_t> kept;
    for (std::uint64_t key : order) {
      if (!seen.insert(key).second) continue;
      if (key == pending || entries.contains(key)) kept.push_back(key);
    }
    order.swap(kept);
    compact_at = std::max(kCompactFloor, 2 * order.size());
  }
};

RequestCache::RequestCache() : state_(std::make_shared<State>()) {}

std::uint64_t RequestCache::hash_request(const ChatRequest& request) {
  return hash_request_text(request.serialize());
}

std::uint64_t RequestCache::hash_request_text(std::string_view text) { return siphash13_str(text); }

std::optional<CachedResponse> RequestCache::get(std::uint64_t key) const {
  State& s = *state_;
  std::optional<CachedResponse> hit = s.entries.get(key);
  if (!hit) return std::nullopt;
  std::lock_guard lock(s.order_mutex);
  auto it = std::find(s.order.begin(), s.order.end(), key);
  if (it != s.order.end()) {
    s.order.erase(it);
    s.order.push_back(key);
  }
  return hit;
}

void RequestCache::insert(std::uint64_t key, CachedResponse value) {
  State& s = *state_;
  {
    std::lock_guard lock(s.order_mutex);
    // A popped position can be stale (the earlier place of a key stored
    // twice, whose entry is already gone), so pop until there is room.
    while (s.entries.size() >= kMaxEntries && !s.order.empty()) {
      const std::uint64_t oldest = s.order.front();
      s.order.pop_front();
      (void)s.entries.erase(oldest);
    }
    s.order.push_back(key);
    if (s.order.size() >= s.compact_at) s.compact(key);
    // Stored before the queue is released: an entry put after its key had
    // already been popped by other inserts would never be evicted.
    s.entries.insert_or_assign(key, std::move(value));
  }
  if (logger().should_log(spdlog::level::info)) {
    logger().info("request cache: stored entry (total: {})", s.entries.size());
  }
}

std::size_t RequestCache::size() const { return state_->entries.size(); }

std::vector<std::uint64_t> RequestCache::queue() const {
  std::lock_guard lock(state_->order_mutex);
  return {state_->order.begin(), state_->order.end()};
}

}  // namespace morlith
