#include "cache/request_cache.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/logger.h>

#include "common/sharded_map.hpp"
#include "common/siphash.hpp"
#include "json/value.hpp"
#include "log/log.hpp"

// The allocator's size for a request of `size` bytes, where the allocator
// offers it (tcmalloc, jemalloc); null otherwise.
extern "C" std::size_t nallocx(std::size_t size, int flags) __attribute__((weak));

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

// What the allocator takes for a block of `n` bytes. tcmalloc and jemalloc
// (tcmalloc is the gateway's) say so through nallocx; otherwise glibc's
// malloc is assumed: the block and one word before it, in steps of 16
// bytes, 32 at least.
std::size_t block_bytes(std::size_t n) {
  if (n == 0) return 0;
  if (nallocx != nullptr) return nallocx(n, 0);
  return std::max<std::size_t>(32, (n + sizeof(std::size_t) + 15) & ~std::size_t{15});
}

// The characters a string holds in itself, without a heap block.
constexpr std::size_t kInlineChars = std::string().capacity();

// The heap block of a string once shrunk to its size: none while the
// characters fit in the string itself.
std::size_t string_bytes(const std::string& s) { return s.size() > kInlineChars ? block_bytes(s.size() + 1) : 0; }

// What an entry holds besides its contents: its node in a shard's hash
// table (the next link, the key, the record with its byte count and the
// cached hash), its share of the buckets and its places in the queue (up
// to four before the queue is compacted).
std::size_t entry_overhead() {
  return block_bytes(sizeof(void*) + sizeof(std::uint64_t) + sizeof(CachedResponse) + 2 * sizeof(std::size_t)) +
         2 * sizeof(void*) + 4 * sizeof(std::uint64_t);
}

// libstdc++'s tree node of one object member: its colour and three links,
// then the member.
constexpr std::size_t kMemberNode = 4 * sizeof(void*) + sizeof(json::Value::object_t::value_type);

// The heap blocks below a JSON value (not the value itself) once shrunk to
// its sizes, walked without recursion.
std::size_t json_bytes(const json::Value& root) {
  std::size_t n = 0;
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value& v = *todo.back();
    todo.pop_back();
    switch (v.type()) {
      case json::Value::value_t::string:
        n += block_bytes(sizeof(json::Value::string_t)) +
             string_bytes(v.get_ref<const json::Value::string_t&>());
        break;
      case json::Value::value_t::binary:
        n += block_bytes(sizeof(json::Value::binary_t)) +
             block_bytes(v.get_ref<const json::Value::binary_t&>().size());
        break;
      case json::Value::value_t::array:
        n += block_bytes(sizeof(json::Value::array_t)) + block_bytes(v.size() * sizeof(json::Value));
        for (const json::Value& item : v) todo.push_back(&item);
        break;
      case json::Value::value_t::object:
        n += block_bytes(sizeof(json::Value::object_t));
        for (const auto& [key, member] : v.get_ref<const json::Value::object_t&>()) {
          n += block_bytes(kMemberNode) + string_bytes(key);
          todo.push_back(&member);
        }
        break;
      default:
        break;  // held inside the value
    }
  }
  return n;
}

// Shrinks every string, key, array and binary below `root` to its size, in
// place, walked without recursion.
void fit_json(json::Value& root) {
  std::vector<json::Value*> todo{&root};
  while (!todo.empty()) {
    json::Value& v = *todo.back();
    todo.pop_back();
    switch (v.type()) {
      case json::Value::value_t::string:
        v.get_ref<json::Value::string_t&>().shrink_to_fit();
        break;
      case json::Value::value_t::binary:
        v.get_ref<json::Value::binary_t&>().shrink_to_fit();
        break;
      case json::Value::value_t::array: {
        json::Value::array_t& items = v.get_ref<json::Value::array_t&>();
        items.shrink_to_fit();
        for (json::Value& item : items) todo.push_back(&item);
        break;
      }
      case json::Value::value_t::object: {
        json::Value::object_t& members = v.get_ref<json::Value::object_t&>();
        for (auto it = members.begin(); it != members.end(); ++it) {
          if (it->first.size() > kInlineChars && it->first.capacity() > it->first.size()) {
            // A key is const in its node: shrink it out of the tree and put
            // the same node back in its place.
            const auto next = std::next(it);
            auto node = members.extract(it);
            node.key().shrink_to_fit();
            it = members.insert(next, std::move(node));
          }
          todo.push_back(&it->second);
        }
        break;
      }
      default:
        break;  // held inside the value
    }
  }
}

// Shrinks what `value` holds to its sizes: a text streamed in deltas keeps
// the room it grew into (up to twice its size), an array built by appending
// likewise.
void fit(CachedResponse& value) {
  value.text.shrink_to_fit();
  value.reasoning.shrink_to_fit();
  value.tool_calls.shrink_to_fit();
  for (CachedToolCall& call : value.tool_calls) {
    call.id.shrink_to_fit();
    call.name.shrink_to_fit();
    call.arguments.shrink_to_fit();
  }
  value.local_outputs.shrink_to_fit();
  for (CachedLocalOutput& local : value.local_outputs) {
    local.status.shrink_to_fit();
    fit_json(local.output);
  }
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
  std::size_t n = entry_overhead() + string_bytes(value.text) + string_bytes(value.reasoning) +
                  block_bytes(value.tool_calls.size() * sizeof(CachedToolCall)) +
                  block_bytes(value.local_outputs.size() * sizeof(CachedLocalOutput));
  for (const CachedToolCall& call : value.tool_calls) {
    n += string_bytes(call.id) + string_bytes(call.name) + string_bytes(call.arguments);
  }
  for (const CachedLocalOutput& local : value.local_outputs) {
    n += string_bytes(local.status) + json_bytes(local.output);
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
  fit(value);  // so that it holds what `size` counts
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

bool RequestCache::inspect(std::uint64_t key, const std::function<void(const CachedResponse&)>& look) const {
  return state_->entries.with(key, [&](const State::Slot& slot) { look(slot.value); });
}

}  // namespace morlith
