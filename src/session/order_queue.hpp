// File: session/order_queue.hpp
//
// The first-in-first-out order queue that bounds a group of the session
// store's maps: keys are appended when a map of the group first receives
// them and popped from the front to choose what to evict.
//
// Keys that leave the maps by other means (a delete) stay in the queue, and
// a key saved into several maps of a group is queued once per map. So that
// such keys cannot pile up, the queue compacts itself once it has grown to
// `compact_at()` keys: it keeps only the first occurrence of each key that
// `is_live` still reports as stored, in their order. The key at the front of
// the compacted queue is the oldest live key, the one that the next
// eviction would have removed anyway; stale keys only ever made an eviction
// remove nothing. After a compaction the threshold becomes twice the kept
// size (never less than the floor), so compaction costs O(1) amortised.
//
// Example:
//   OrderQueue<std::string> q(1024);
//   {
//     auto lock = q.lock();
//     q.push_back(lock, "resp_1", [&](const std::string& k) { return map.contains(k); });
//     std::optional<std::string> oldest = q.pop_front(lock);
//   }
//
// Thread safety: every member except lock() requires the caller to hold the
// lock returned by lock(); `is_live` runs under it (it may take the locks of
// other containers, never this queue's).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/short_mutex.hpp"

namespace morlith::session {

template <class K, class Hash = std::hash<K>>
class OrderQueue {
 public:
  using Lock = std::unique_lock<ShortMutex>;

  // OrderQueue()
  //
  // An empty queue that first compacts when it holds `compact_floor` keys.
  explicit OrderQueue(std::size_t compact_floor)
      : floor_(std::max<std::size_t>(compact_floor, 1)), compact_at_(floor_) {}

  OrderQueue(const OrderQueue&) = delete;
  OrderQueue& operator=(const OrderQueue&) = delete;

  [[nodiscard]] Lock lock() { return Lock(mutex_); }

  // push_back()
  //
  // Appends `key`; then, when the queue has reached the compaction
  // threshold, compacts it with `is_live(const K&) -> bool`.
  template <class Live>
  void push_back(const Lock&, K key, Live&& is_live) {
    keys_.push_back(std::move(key));
    if (keys_.size() >= compact_at_) compact(std::forward<Live>(is_live));
  }

  // pop_front()
  //
  // Removes and returns the front key, or nullopt when the queue is empty.
  [[nodiscard]] std::optional<K> pop_front(const Lock&) {
    if (keys_.empty()) return std::nullopt;
    std::optional<K> out(std::move(keys_.front()));
    keys_.pop_front();
    return out;
  }

  [[nodiscard]] std::size_t size(const Lock&) const { return keys_.size(); }
  [[nodiscard]] std::size_t compact_at(const Lock&) const { return compact_at_; }

  // snapshot()
  //
  // The keys from front to back (for tests and diagnostics).
  [[nodiscard]] std::deque<K> snapshot(const Lock&) const { return keys_; }

 private:
  template <class Live>
  void compact(Live&& is_live) {
    std::unordered_set<K, Hash> seen;
    std::deque<K> kept;
    for (K& key : keys_) {
      if (!seen.insert(key).second) continue;
      if (std::invoke(is_live, std::as_const(key))) kept.push_back(std::move(key));
    }
    keys_.swap(kept);
    compact_at_ = std::max(floor_, 2 * keys_.size());
  }

  ShortMutex mutex_;  // every save of every lane takes it, for a push and a pop
  std::deque<K> keys_;
  const std::size_t floor_;
  std::size_t compact_at_;
};

}  // namespace morlith::session
