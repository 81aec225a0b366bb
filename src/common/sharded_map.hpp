// sharded_map.hpp
//
// A concurrent hash map made of shards, each an std::unordered_map behind its
// own std::shared_mutex. Readers of one shard run in parallel; a writer locks
// only its key's shard. The stores of the gateway (sessions, cache, files,
// vector stores, background jobs, rate limiter) are built on it.
//
// Example:
//   ShardedMap<std::string, Response> responses;
//   responses.insert_or_assign(id, resp);
//   std::optional<Response> copy = responses.get(id);
//   responses.update(id, [](Response& r) { r.status = "cancelled"; });
//   size_t n = responses.with(id, [](const Response& r) { return r.output.size(); })
//                  .value_or(0);
//
// Thread safety: every member function may be called from any thread at any
// time. Values handed out are copies. A lock is held only inside a member
// function; the only code that runs under it is the callback given to
// `with`, `update`, `update_or_erase`, `upsert` or `erase_if`. Such a
// callback must be short, must not block or do I/O, and must not call back
// into this map or another sharded map (that could deadlock). `for_each`
// calls its callback with no lock held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morlith {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr size_t kDefaultShards = 32;

  // ShardedMap()
  //
  // An empty map with `shards` shards (at least 1).
  explicit ShardedMap(size_t shards = kDefaultShards)
      : shards_(std::max<size_t>(shards, 1)) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // get()
  //
  // A copy of the value of `key`, or nullopt when absent.
  [[nodiscard]] std::optional<V> get(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // contains()
  [[nodiscard]] bool contains(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  // insert_or_assign()
  //
  // Stores `value` under `key`, replacing any previous value.
  void insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    if (s.map.insert_or_assign(std::move(key), std::move(value)).second) grew(1);
  }

  // insert_if_absent()
  //
  // Stores `value` only when `key` is absent. Returns true when it stored.
  bool insert_if_absent(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    const bool inserted = s.map.try_emplace(std::move(key), std::move(value)).second;
    if (inserted) grew(1);
    return inserted;
  }

  // erase()
  //
  // Removes `key` and returns its value, or nullopt when it was absent.
  std::optional<V> erase(const K& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    shrank(1);
    return out;
  }

  // size()
  //
  // The number of entries: a count kept beside the shards, so reading it
  // takes no lock (the stores read it after every save). Under concurrent
  // writes it is a value the map held at some instant of the call.
  [[nodiscard]] size_t size() const { return size_.load(std::memory_order_relaxed); }

  [[nodiscard]] bool empty() const { return size() == 0; }

  // with()
  //
  // Calls `f(const V&)` on the value of `key` under the shard's shared lock.
  // Returns `std::optional` of f's result (nullopt when the key is absent),
  // or, when f returns void, whether the key was present.
  template <class F>
  auto with(const K& key, F&& f) const {
    using R = std::invoke_result_t<F, const V&>;
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if constexpr (std::is_void_v<R>) {
      if (it == s.map.end()) return false;
      std::invoke(std::forward<F>(f), std::as_const(it->second));
      return true;
    } else {
      if (it == s.map.end()) return std::optional<R>();
      return std::optional<R>(std::invoke(std::forward<F>(f), std::as_const(it->second)));
    }
  }

  // update()
  //
  // Calls `f(V&)` on the value of `key` under the shard's exclusive lock.
  // Returns whether the key was present (f is not called otherwise).
  template <class F>
  bool update(const K& key, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::invoke(std::forward<F>(f), it->second);
    return true;
  }

  // update_or_erase()
  //
  // Calls `f(V&)` on the value of `key` under the shard's exclusive lock and
  // removes the entry when f returns true. Returns whether the key was
  // present (f is not called otherwise).
  template <class F>
  bool update_or_erase(const K& key, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    if (std::invoke(std::forward<F>(f), it->second)) {
      s.map.erase(it);
      shrank(1);
    }
    return true;
  }

  // upsert()
  //
  // Calls `f(V&)` under the shard's exclusive lock on the value of `key`,
  // which is first inserted as `init` when absent. Returns true when it
  // inserted.
  template <class F>
  bool upsert(K key, V init, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(init));
    if (inserted) grew(1);
    std::invoke(std::forward<F>(f), it->second);
    return inserted;
  }

  // erase_if()
  //
  // Removes every entry for which `pred(const K&, const V&)` is true, shard
  // by shard under each shard's exclusive lock. Returns how many it removed.
  template <class P>
  size_t erase_if(P&& pred) {
    size_t removed = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      const size_t n = std::erase_if(s.map, [&](const auto& kv) {
        return std::invoke(pred, std::as_const(kv.first), std::as_const(kv.second));
      });
      shrank(n);
      removed += n;
    }
    return removed;
  }

  // clear()
  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      shrank(s.map.size());
      s.map.clear();
    }
  }

  // snapshot()
  //
  // Copies of all entries, in no particular order. Each shard is copied under
  // its own lock, so the whole is not one atomic picture while writers run.
  [[nodiscard]] std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      out.insert(out.end(), s.map.begin(), s.map.end());
    }
    return out;
  }

  // for_each()
  //
  // Calls `f(const K&, const V&)` for each entry of a `snapshot()`, with no
  // lock held, so `f` may use this map.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : snapshot()) std::invoke(f, k, v);
  }

 private:
  // The shard's hash, under a type of its own. libstdc++ looks a key up in
  // a table of up to 20 entries by comparing it with every key, unless the
  // table's hash type is one it counts as cheap, and it counts
  // std::hash<std::string> as costly. A shard holds only a handful of
  // entries, so each lookup of a text key compared it with all of them.
  //
  // Its call is deliberately not noexcept: libstdc++ then keeps each
  // entry's hash in its node. A lookup compares the stored hashes and
  // touches another entry's key only when they match, and walking a bucket
  // does not hash its neighbours' keys again. The shards are written from
  // every lane, so each key touched is likely a cache miss.
  struct ShardHash : Hash {
    size_t operator()(const K& key) const { return Hash::operator()(key); }
  };

  // A cache line each, so that lanes writing to different shards do not
  // contend for one line.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, ShardHash> map;
  };

  // Called under the changed shard's lock.
  void grew(size_t n) { size_.fetch_add(n, std::memory_order_relaxed); }
  void shrank(size_t n) { size_.fetch_sub(n, std::memory_order_relaxed); }

  size_t shard_index(const K& key) const {
    // Mix the hash so that identity hashes of integers spread too; the map
    // inside the shard uses the low bits, the shard choice the high ones.
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h % shards_.size());
  }
  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  std::vector<Shard> shards_;
  std::atomic<size_t> size_{0};
};

}  // namespace morlith
