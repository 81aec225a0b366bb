/*
 * Checks that IndexCache hands out one shared search index snapshot per state of a file store. A
 * snapshot is reused until an insert or a removal changes the store, older snapshots stay as they
 * were built, and a different store gets no cached snapshot but can still be indexed directly.
 */
#include "search/index_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace morlith::search {
namespace {

namespace asio = boost::asio;

struct CacheRig {
  testing::TempDir dir;
  // A fresh store in a temporary directory; its creation is assumed to succeed.
  std::shared_ptr<files::FileStore> store = *files::FileStore::with_data_dir(dir.path());
  std::shared_ptr<IndexCache> cache = std::make_shared<IndexCache>();
  asio::io_context io;

  // Awaits cache->get() on a lane of its own, as a request would.
  std::shared_ptr<const SearchIndex> get() {
    auto done = asio::co_spawn(io, cache->get(store), asio::use_future);
    // run() leaves the context stopped once it runs out of work, so each call after the first
    // needs restart() before run(), or done.get() would wait forever.
    io.restart();
    io.run();
    return done.get();
  }

  std::string insert(std::string name, std::string text) {
    auto object = store->insert(std::move(name), "assistants", "text/plain", std::move(text), 1);
    // The store returns the new file's object, whose id is what removal takes.
    return (*object)["id"].get<std::string>();
  }
};

TEST(IndexCache, ReusesTheSnapshotUntilTheStoreChanges) {
  CacheRig rig;
  const std::string a = rig.insert("a.txt", "alpha words");
  auto first = rig.get();
  EXPECT_EQ(first->chunk_count(), 1u);
  EXPECT_EQ(rig.get(), first);  // the same shared snapshot, not a copy
  EXPECT_EQ(rig.cache->cached(*rig.store), first);

  const std::string b = rig.insert("b.txt", "beta words");
  // The insert alone drops the cached snapshot; the next get() builds a new one.
  EXPECT_EQ(rig.cache->cached(*rig.store), nullptr);
  auto second = rig.get();
  EXPECT_EQ(second->chunk_count(), 2u);
  EXPECT_EQ(second->postings("beta").size(), 1u);
  // The first snapshot is untouched by the change.
  EXPECT_EQ(first->chunk_count(), 1u);
  EXPECT_TRUE(first->postings("beta").empty());

  ASSERT_TRUE(rig.store->remove(a));
  auto third = rig.get();
  EXPECT_EQ(third->chunk_count(), 1u);
  EXPECT_TRUE(third->postings("alpha").empty());
  EXPECT_EQ(rig.get(), third);
}

TEST(IndexCache, AnotherStoreIsNotServedFromTheCache) {
  CacheRig rig;
  rig.insert("a.txt", "alpha");
  auto first = rig.get();
  testing::TempDir other_dir;
  auto other = *files::FileStore::with_data_dir(other_dir.path());
  EXPECT_EQ(rig.cache->cached(*other), nullptr);
  EXPECT_EQ(rig.cache->build_now(*other)->chunk_count(), 0u);
}

}  // namespace
}  // namespace morlith::search
