// File: search/index_cache.hpp
//
// IndexCache: the one search index of the gateway's file store, built when
// a search first needs it and kept until the store changes. Searches share
// the cached index as an immutable snapshot: nobody copies it, and a search
// that holds it is untouched by later uploads and deletions.
//
// Example:
//   auto cache = std::make_shared<IndexCache>();
//   std::shared_ptr<const SearchIndex> index = co_await cache->get(store);
//   co_await cache->get(store);   // the same snapshot until the store changes
//
// Every insert and remove of the store raises its generation
// (files/file_store.hpp); a cached index built at another generation is
// stale and the next get() builds again. An index whose build overlapped a
// change is handed to its caller but not cached, so no later search uses an
// index that lacks a completed change.
//
// Builds run on the blocking pool (runtime/blocking_pool.hpp), one at a
// time: a get() that finds the cache stale waits for the build in progress
// and takes its result when it is current, instead of building again.
//
// Thread safety: get() may be awaited from any lane at any time; one cache
// serves one store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "files/file_store.hpp"
#include "search/search_index.hpp"

namespace morlith::search {

class IndexCache : public std::enable_shared_from_this<IndexCache> {
 public:
  // get()
  //
  // The index of `store`'s current content: the cached snapshot when the
  // store has not changed since it was built, else a new one built on the
  // blocking pool. Never fails. Must be called on an IndexCache held by a
  // std::shared_ptr.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<const SearchIndex>> get(
      std::shared_ptr<const files::FileStore> store);

  // cached()
  //
  // The cached snapshot when it is current for `store`, else null. Never
  // builds.
  [[nodiscard]] std::shared_ptr<const SearchIndex> cached(const files::FileStore& store) const;

  // build_now()
  //
  // Builds the index of `store` on the calling thread and caches it as
  // get() would. Blocking: for the blocking pool and for tests.
  [[nodiscard]] std::shared_ptr<const SearchIndex> build_now(const files::FileStore& store);

 private:
  mutable std::mutex mutex_;  // guards the three fields below; never held while building
  std::shared_ptr<const SearchIndex> index_;
  const files::FileStore* store_ = nullptr;  // the store index_ was built from
  std::uint64_t generation_ = 0;             // its generation then
};

}  // namespace morlith::search
