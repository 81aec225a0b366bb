// File: cache/request_cache.hpp
//
// RequestCache: the finished results of streamed upstream calls, so that a
// streamed request whose Chat Completions request is byte-identical to an
// earlier one can be answered again without calling the upstream. Entries
// are keyed by `hash_request`, a 64-bit SipHash of the request's compact
// JSON text (the same in every process). At most 128 entries and a byte
// budget (64 MiB unless the owner gives another) over the heap they hold
// (entry_bytes(); an entry is stored shrunk to its sizes); the least
// recently used key goes first, and an answer larger than the whole budget
// is not kept at all. Nothing expires by age and nothing is persisted.
//
// Example:
//   RequestCache cache(RequestCache::budget_from_mib(64));
//   const uint64_t key = RequestCache::hash_request(chat_request);
//   if (std::optional<CachedResponse> hit = cache.get(key)) replay(*hit);
//   else cache.insert(key, CachedResponse{.text = "hello", .stored_at = unix_now_secs()});
//
// Handles: copying a RequestCache gives a second handle on the same cache.
//
// Thread safety: every member may be called from any thread. The entries
// are a sharded map; the recency queue sits behind one mutex. `get` copies
// the entry under its shard lock and only then takes the queue mutex;
// `insert` evicts and stores under the queue mutex (taking one shard lock at
// a time inside it), so concurrent inserts never take the cache past 128
// entries nor past its budget. No lock is held when a member returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/reply.hpp"

namespace morlith {

// One tool call of a cached result, as the upstream made it: `id` (possibly
// empty), the function's `name` and its `arguments` text. The replay makes
// its item as the live stream does.
struct CachedToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const CachedToolCall&) const = default;
};

// What one local call of a cached result (an MCP tool, a computer action
// the gateway ran) gave: its output item's status and output.
struct CachedLocalOutput {
  std::size_t call = 0;  // the call's place in CachedResponse::tool_calls
  std::string status;
  json::Value output;

  bool operator==(const CachedLocalOutput&) const = default;
};

// One cached result of a streamed upstream call.
struct CachedResponse {
  std::string text;                       // assistant text
  std::string reasoning;                  // reasoning text, empty when none
  std::vector<CachedToolCall> tool_calls; // in the upstream's index order
  // The outputs of its local calls, in the order the answer gave them: a
  // replay gives them again rather than running the calls once more.
  std::vector<CachedLocalOutput> local_outputs;
  std::optional<ChatUsage> usage;         // the last usage the stream reported
  std::uint64_t stored_at = 0;            // Unix seconds when built; never checked

  bool operator==(const CachedResponse&) const = default;
};

class RequestCache {
 public:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{64} << 20;

  // RequestCache()
  //
  // An empty cache with its own data, holding entries of at most
  // `max_bytes` in all (0: nothing is ever stored).
  explicit RequestCache(std::uint64_t max_bytes = kDefaultMaxBytes);

  // budget_from_mib()
  //
  // `mib` × 1,048,576, or the largest 64-bit value when that overflows.
  [[nodiscard]] static constexpr std::uint64_t budget_from_mib(std::uint64_t mib) noexcept {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    return mib > UINT64_MAX / kMiB ? UINT64_MAX : mib * kMiB;
  }

  // entry_bytes()
  //
  // The memory `value` holds while cached, as insert() stores it (every
  // string and vector shrunk to its size): the heap blocks of its texts,
  // of the tool calls and their ids, names and arguments, of the local
  // outputs (every string, key, array and member node of their JSON), each
  // as large as the allocator makes it (nallocx where the allocator has it,
  // as tcmalloc does; glibc's block sizes otherwise), plus the entry's
  // record, its map node and its queue places. Counts sizes, not
  // capacities, so it is the same for a value and its copies. Pure;
  // thread-safe.
  [[nodiscard]] static std::size_t entry_bytes(const CachedResponse& value);

  // hash_request()
  //
  // SipHash-1-3 (zero keys) of the request's compact JSON text
  // (ChatRequest::serialize, which cannot fail) followed by one 0xFF byte.
  // Requests that differ in any written field get different keys.
  [[nodiscard]] static std::uint64_t hash_request(const ChatRequest& request);
  // The same from the request's text when the caller has written it already.
  [[nodiscard]] static std::uint64_t hash_request_text(std::string_view text);

  // get()
  //
  // A copy of the entry under `key`, or nullopt (the recency order is then
  // left alone). A hit moves the key's first queue position to the back.
  [[nodiscard]] std::optional<CachedResponse> get(std::uint64_t key) const;

  // insert()
  //
  // Stores `value` under `key`, shrunk to its sizes (a text streamed in
  // deltas keeps no spare room), replacing an earlier entry. While 128
  // entries are held, or the entries' bytes with `value` in place of the
  // one it replaces would pass the budget, least recently used keys are
  // evicted first (a stale queue position evicts nothing and is skipped).
  // The key joins the back of the queue even when it is already queued (its
  // earlier place still counts for eviction). Logs INFO
  // "request cache: stored entry (total: N)".
  // A value whose entry_bytes() alone pass the budget is not stored: the
  // cache, an earlier entry under `key` included, stays as it was (logged
  // at DEBUG).
  void insert(std::uint64_t key, CachedResponse value);

  // size()
  //
  // The number of entries.
  [[nodiscard]] std::size_t size() const;

  // bytes(), max_bytes()
  //
  // The sum of entry_bytes() over the entries held, and the budget it
  // never passes.
  [[nodiscard]] std::uint64_t bytes() const;
  [[nodiscard]] std::uint64_t max_bytes() const;

  // queue()
  //
  // The recency queue from least to most recently used (for diagnostics and
  // tests).
  [[nodiscard]] std::vector<std::uint64_t> queue() const;

  // inspect()
  //
  // Calls `look` with the entry under `key` as it is stored (not a copy),
  // under its shard's shared lock, and returns true; false when there is
  // none. The recency order is left alone. `look` must not call into the
  // cache. For diagnostics and tests.
  [[nodiscard]] bool inspect(std::uint64_t key, const std::function<void(const CachedResponse&)>& look) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morlith
