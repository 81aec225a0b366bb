#include "search/index_cache.hpp"

#include <boost/asio/strand.hpp>

#include "runtime/blocking_pool.hpp"

namespace morlith::search {
namespace {

namespace asio = boost::asio;

// Index builds run here: on the blocking pool, one at a time, so that
// concurrent searches do not build the same index side by side and at most
// one pool thread is busy with builds.
asio::strand<asio::thread_pool::executor_type>& build_strand() {
  static asio::strand<asio::thread_pool::executor_type> strand =
      asio::make_strand(runtime::blocking_pool().get_executor());
  return strand;
}

}  // namespace

std::shared_ptr<const SearchIndex> IndexCache::cached(const files::FileStore& store) const {
  std::lock_guard lock(mutex_);
  if (index_ && store_ == &store && generation_ == store.generation()) return index_;
  return nullptr;
}

std::shared_ptr<const SearchIndex> IndexCache::build_now(const files::FileStore& store) {
  // A build that finished while this one waited for the strand may already
  // be current.
  if (auto hit = cached(store)) return hit;
  const std::uint64_t generation = store.generation();
  auto index = std::make_shared<const SearchIndex>(SearchIndex::build(store.snapshot()));
  std::lock_guard lock(mutex_);
  if (store.generation() == generation) {
    index_ = index;
    store_ = &store;
    generation_ = generation;
  }
  return index;
}

asio::awaitable<std::shared_ptr<const SearchIndex>> IndexCache::get(std::shared_ptr<const files::FileStore> store) {
  if (auto hit = cached(*store)) co_return hit;
  // A named task rather than a temporary in the co_await expression: g++ 12
  // destroys such temporaries twice.
  auto build = [self = shared_from_this(), store] { return self->build_now(*store); };
  auto index = co_await runtime::run_blocking_on(build_strand(), std::move(build));
  co_return index;
}

}  // namespace morlith::search
