#include "cache/request_cache.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <spdlog/logger.h>

#include "common/sharded_map.hpp"
#include "common/siphash.hpp"
#include "json/value.hpp"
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

// What an entry holds besides its contents: the stored record, its node in
// a shard's hash table with the cached hash, and its place in the queue.
constexpr std::size_t kEntryOverhead = sizeof(CachedResponse) + 64;
// The node of one object member in the JSON value's tree map.
constexpr std::size_t kMemberNode = 48;

// The heap bytes below a JSON value (not the value itself), walked without
// recursion.
std::size_t json_bytes(const json::Value& root) {
  std::size_t n = 0;
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value& v = *todo.back();
    todo.pop_back();
    switch (v.type()) {
      case json::Value::value_t::string:
        n += sizeof(json::Value::string_t) + v.get_ref<const json::Value::string_t&>().size();
        break;
      case json::Value::value_t::binary:
        n += sizeof(json::Value::binary_t) + v.get_ref<const json::Value::binary_t&>().size();
        break;
      case json::Value::value_t::array:
        n += sizeof(json::Value::array_t) + v.size() * sizeof(json::Value);
        for (const json::Value& item : v) todo.push_back(&item);
        break;
      case json::Value::value_t::object:
        n += sizeof(json::Value::object_t);
        for (const auto& [key, member] : v.get_ref<const json::Value::object_t&>()) {
          n += kMemberNode + sizeof(json::Value) + key.size();
          todo.push_back(&member);
        }
        break;
      default:
        break;  // held inside the value
    }
  }
  return n;
}

}  // namespace

struct RequestCache::State {
  struct Slot {
    CachedResponse value;
    std::size_t bytes = 0;  // entry_bytes(value), counted once when stored
  };

  explicit State(std::uint64_t budget) : max_bytes(budget) {}

  ShardedMap<std::uint64_t, Slot> entries;
  std::mutex order_mutex;
  std::deque<std::uint64_t> order;  // front: least recently used
  std::size_t compact_at = kCompactFloor;
  const std::uint64_t max_bytes;
  std::uint64_t bytes = 0;  // under order_mutex: the sum of the slots' bytes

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

RequestCache::RequestCache(std::uint64_t max_bytes)
    : state_(std::make_shared<State>(max_bytes)) {}

std::size_t RequestCache::entry_bytes(const CachedResponse& value) {
  std::size_t n = kEntryOverhead + value.text.size() + value.reasoning.size();
  for (const CachedToolCall& call : value.tool_calls) {
    n += sizeof(CachedToolCall) + call.id.size() + call.name.size() + call.arguments.size();
  }
  for (const CachedLocalOutput& local : value.local_outputs) {
    n += sizeof(CachedLocalOutput) + local.status.size() + json_bytes(local.output);
  }
  return n;
}

std::uint64_t RequestCache::hash_request(const ChatRequest& request) {
  return hash_request_text(request.serialize());
}

std::uint64_t RequestCache::hash_request_text(std::string_view text) { return siphash13_str(text); }

std::optional<CachedResponse> RequestCache::get(std::uint64_t key) const {
  State& s = *state_;
  std::optional<CachedResponse> hit =
      s.entries.with(key, [](const State::Slot& slot) { return slot.value; });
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
  const std::size_t size = entry_bytes(value);
  if (size > s.max_bytes) {
    // Storing it would empty the cache and still pass the budget.
    logger().debug("request cache: answer of {} bytes passes the budget of {} bytes; not stored",
                   size, s.max_bytes);
    return;
  }
  {
    std::lock_guard lock(s.order_mutex);
    // Every write to the entries happens under this mutex, so what `key`
    // holds now stays so until the new value replaces it.
    std::size_t replaced = s.entries.with(key, [](const State::Slot& slot) { return slot.bytes; })
                               .value_or(0);
    // The bytes held stay within the budget, so the subtraction cannot wrap.
    auto full = [&] {
      return s.entries.size() >= kMaxEntries || size > s.max_bytes - (s.bytes - replaced);
    };
    // A popped position can be stale (the earlier place of a key stored
    // twice, whose entry is already gone), so pop until there is room.
    while (full() && !s.order.empty()) {
      const std::uint64_t oldest = s.order.front();
      s.order.pop_front();
      if (std::optional<State::Slot> gone = s.entries.erase(oldest)) {
        s.bytes -= gone->bytes;
        if (oldest == key) replaced = 0;
      }
    }
    s.order.push_back(key);
    if (s.order.size() >= s.compact_at) s.compact(key);
    // Stored before the queue is released: an entry put after its key had
    // already been popped by other inserts would never be evicted.
    s.entries.insert_or_assign(key, State::Slot{std::move(value), size});
    s.bytes = s.bytes - replaced + size;
  }
  if (logger().should_log(spdlog::level::info)) {
    logger().info("request cache: stored entry (total: {})", s.entries.size());
  }
}

std::size_t RequestCache::size() const { return state_->entries.size(); }

std::uint64_t RequestCache::bytes() const {
  std::lock_guard lock(state_->order_mutex);
  return state_->bytes;
}

std::uint64_t RequestCache::max_bytes() const { return state_->max_bytes; }

std::vector<std::uint64_t> RequestCache::queue() const {
  std::lock_guard lock(state_->order_mutex);
  return {state_->order.begin(), state_->order.end()};
}

}  // namespace morlith
