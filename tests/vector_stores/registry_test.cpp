// The vector-store registry: its operations with their edge cases, the
// tools filter, and the snapshot file (loading, rewriting after every
// change, serialized writes, failed writes).

#include "vector_stores/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "support/failing_sync.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/json_text.hpp"

namespace morlith::vector_stores {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Collects each element's "id" from a list object's "data" array, in order, so orderings can be
// compared as plain string vectors.
std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> ids;
  for (const json::Value& o : list["data"]) ids.push_back(o["id"]);
  return ids;
}

// Per-test harness. Members are initialized in declaration order, so dir exists before the default
// initializer of registry calls load() on it.
struct Rig {
  TempDir dir;
  std::shared_ptr<VectorStoreRegistry> registry = load();

  // The one file the registry persists to; tests delete it, read it, or replace it with a
  // directory to make writes fail.
  [[nodiscard]] fs::path snapshot_path() const { return dir.path() / "vector_stores.json"; }

  // Builds a new registry over the same directory, both at construction and to stand for a
  // restart; a load failure is recorded as a test failure and yields nullptr instead of throwing.
  [[nodiscard]] std::shared_ptr<VectorStoreRegistry> load() const {
    auto r = VectorStoreRegistry::with_data_dir(dir.path());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : nullptr;
  }

  // Creates a store named "s" with empty metadata and returns its id, or an empty string after
  // recording a failure; created_at matters only where tests sort by it.
  std::string create(std::vector<std::string> file_ids = {}, std::uint64_t created_at = 10) {
    auto object = registry->create("s", std::move(file_ids), json::Value::object(), created_at);
    EXPECT_TRUE(object.has_value());
    return object ? std::string((*object)["id"]) : std::string();
  }

  // The snapshot on disk, as the registry would load it.
  [[nodiscard]] RegistrySnapshot on_disk() const {
    // Parsed independently of the live registry, so comparing it with snapshot() shows the disk
    // matches memory.
    auto snap = RegistrySnapshot::parse(read_text(snapshot_path()));
    EXPECT_TRUE(snap.has_value()) << snap.error();
    return snap ? *snap : RegistrySnapshot{};
  }
};

TEST(VectorStoreRegistry, CreateKeepsWhatItIsGiven) {
  Rig rig;
  // Duplicate file ids are kept as given: both counts are 2, not 1, and list_files returns both
  // entries.
  auto twice = rig.registry->create("docs", {"file_a", "file_a"}, testing::json_of(R"({"k":"v"})"), 42);
  ASSERT_TRUE(twice.has_value());
  const std::string id = (*twice)["id"];
  // rfind(prefix, 0) == 0 is the starts-with test; 35 characters is the 3-character "vs_" prefix
  // plus 32 more.
  EXPECT_EQ(id.rfind("vs_", 0), 0u);
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ((*twice)["file_counts"]["completed"], 2);
  EXPECT_EQ((*twice)["file_counts"]["total"], 2);
  EXPECT_EQ((*twice)["metadata"], testing::json_of(R"({"k":"v"})"));
  EXPECT_EQ((*twice)["created_at"], 42);
  EXPECT_EQ(ids_of(*rig.registry->list_files(id)), (std::vector<std::string>{"file_a", "file_a"}));
  // get must return exactly the object create returned.
  EXPECT_EQ(*rig.registry->get(id), *twice);

  // With no name the store takes its own id as its name, while an empty string is a real name and
  // is kept.
  auto unnamed = rig.registry->create(std::nullopt, {}, json::Value::object(), 1);
  EXPECT_EQ((*unnamed)["name"], (*unnamed)["id"]);
  auto empty_name = rig.registry->create("", {}, json::Value::object(), 1);
  EXPECT_EQ((*empty_name)["name"], "");
}

TEST(VectorStoreRegistry, ListsNewestFirst) {
  Rig rig;
  // Inserted with created_at 5, 50, 20; the listing sorts by created_at descending, giving 50, 20,
  // 5 whatever the insertion order.
  const std::string old_one = rig.create({}, 5);
  const std::string new_one = rig.create({}, 50);
  const std::string middle = rig.create({}, 20);
  const json::Value list = rig.registry->list();
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{new_one, middle, old_one}));
  EXPECT_EQ(list["has_more"], false);
  EXPECT_EQ(list["object"], "list");
}

TEST(VectorStoreRegistry, FilesOfAStore) {
  Rig rig;
  const std::string id = rig.create({"file_a"}, 7);
  // Never uploaded, still accepted; adding it again changes nothing.
  auto added = rig.registry->add_file(id, "file_b");
  ASSERT_TRUE(added.has_value());
  // The file entry reuses the store's created_at (7) rather than a new time, and reports completed
  // status with zero usage bytes.
  EXPECT_EQ(*added, testing::json_of(R"({"created_at":7,"id":"file_b","last_error":null,"object":"vector_store.file",)"
                       R"("status":"completed","usage_bytes":0,"vector_store_id":")" + id + R"("})"));
  // Deleting the snapshot first shows that the repeated add, which changes nothing, still rewrites
  // the file.
  fs::remove(rig.snapshot_path());
  EXPECT_EQ(*rig.registry->add_file(id, "file_b"), *added);
  EXPECT_TRUE(fs::exists(rig.snapshot_path())) << "an unchanged store is written all the same";
  // file_b appears once after two adds, unlike duplicate ids handed to create.
  EXPECT_EQ(ids_of(*rig.registry->list_files(id)), (std::vector<std::string>{"file_a", "file_b"}));
  EXPECT_EQ(*rig.registry->get_file(id, "file_b"), *added);

  // A missing file in an existing store is still a 404 whose param is "vector_store_id".
  auto missing = rig.registry->get_file(id, "file_zzz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (VectorStoreError{"No vector store file found with id file_zzz", "vector_store_id",
                                               "not_found", 404}));

  // Deleting an absent file succeeds with deleted:false and still rewrites the snapshot.
  fs::remove(rig.snapshot_path());
  EXPECT_EQ(*rig.registry->delete_file(id, "file_zzz"),
            testing::json_of(R"({"deleted":false,"id":"file_zzz","object":"vector_store.file.deleted","vector_store_id":")" + id +
               R"("})"));
  EXPECT_TRUE(fs::exists(rig.snapshot_path()));
  EXPECT_EQ((*rig.registry->delete_file(id, "file_a"))["deleted"], true);
  EXPECT_EQ(ids_of(*rig.registry->list_files(id)), (std::vector<std::string>{"file_b"}));
}

TEST(VectorStoreRegistry, UnknownStoreIsNotFoundEverywhere) {
  Rig rig;
  // Every store-scoped operation checks the store first and returns this same 404 for an unknown
  // store id.
  const VectorStoreError want{"No vector store found with id vs_nope", "vector_store_id", "not_found", 404};
  EXPECT_EQ(rig.registry->get("vs_nope").error(), want);
  EXPECT_EQ(rig.registry->remove("vs_nope").error(), want);
  EXPECT_EQ(rig.registry->add_file("vs_nope", "f").error(), want);
  EXPECT_EQ(rig.registry->get_file("vs_nope", "f").error(), want);
  EXPECT_EQ(rig.registry->list_files("vs_nope").error(), want);
  EXPECT_EQ(rig.registry->delete_file("vs_nope", "f").error(), want);
  EXPECT_EQ(rig.registry->create_batch("vs_nope", {"f"}, 1).error(), want);
  EXPECT_FALSE(fs::exists(rig.snapshot_path())) << "a failed lookup writes nothing";
}

TEST(VectorStoreRegistry, BatchesAddNewIdsOnceAndKeepTheirOwnList) {
  Rig rig;
  const std::string id = rig.create({"B"});
  // The store starts with B, and the batch brings A, A, B. Only A is added to the store, once, so
  // the store lists B then A. The batch keeps its own list verbatim, and file_counts counts all 3
  // entries.
  auto batch = rig.registry->create_batch(id, {"A", "A", "B"}, 30);
  ASSERT_TRUE(batch.has_value());
  const std::string batch_id = (*batch)["id"];
  EXPECT_EQ(batch_id.rfind("vsfb_", 0), 0u);
  EXPECT_EQ((*batch)["status"], "completed");
  EXPECT_EQ((*batch)["file_counts"], testing::json_of(R"({"cancelled":0,"completed":3,"failed":0,"in_progress":0,"total":3})"));
  EXPECT_EQ(ids_of(*rig.registry->list_files(id)), (std::vector<std::string>{"B", "A"}));
  const json::Value files = *rig.registry->list_batch_files(id, batch_id);
  EXPECT_EQ(ids_of(files), (std::vector<std::string>{"A", "A", "B"}));
  // Each batch file entry takes the batch's created_at (30) and the owning store's id.
  EXPECT_EQ(files["data"][0]["created_at"], 30);
  EXPECT_EQ(files["data"][0]["vector_store_id"], id);

  // Deleting a file from the store leaves the batch's list alone.
  (void)rig.registry->delete_file(id, "A");
  EXPECT_EQ(ids_of(*rig.registry->list_batch_files(id, batch_id)), (std::vector<std::string>{"A", "A", "B"}));

  // An empty batch is completed at once with a total of 0.
  auto empty = rig.registry->create_batch(id, {}, 31);
  EXPECT_EQ((*empty)["status"], "completed");
  EXPECT_EQ((*empty)["file_counts"]["total"], 0);
}

TEST(VectorStoreRegistry, BatchBelongsToItsStore) {
  Rig rig;
  const std::string mine = rig.create();
  const std::string other = rig.create();
  // Batch lookups are keyed by store and batch id together, so a real batch asked for under
  // another store gives the same 404 as an unknown batch id.
  const std::string batch_id = (*rig.registry->create_batch(mine, {"f"}, 1))["id"];
  const VectorStoreError want{"No vector store file batch found with id " + batch_id, "vector_store_id", "not_found",
                              404};
  EXPECT_EQ(rig.registry->get_batch(other, batch_id).error(), want);
  EXPECT_EQ(rig.registry->cancel_batch(other, batch_id).error(), want);
  EXPECT_EQ(rig.registry->list_batch_files(other, batch_id).error(), want);
  EXPECT_EQ(rig.registry->get_batch(mine, "vsfb_nope").error().message, "No vector store file batch found with id vsfb_nope");

  // Cancelling a completed batch leaves it completed, and still writes.
  fs::remove(rig.snapshot_path());
  auto cancelled = rig.registry->cancel_batch(mine, batch_id);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ((*cancelled)["status"], "completed");
  EXPECT_TRUE(fs::exists(rig.snapshot_path()));

  // Removing the store takes its batches along; the other store stays.
  EXPECT_EQ(*rig.registry->remove(mine), testing::json_of(R"({"deleted":true,"id":")" + mine + R"(","object":"vector_store.deleted"})"));
  EXPECT_EQ(rig.registry->get_batch(mine, batch_id).error(), want);
  // An empty batch list in the parsed file shows that the cascade reached the disk as well as
  // memory.
  EXPECT_TRUE(rig.on_disk().batches.empty());
  EXPECT_TRUE(rig.registry->get(other).has_value());
}

TEST(VectorStoreRegistry, CancelTurnsOtherStatusesIntoCancelled) {
  TempDir dir;
  // A hand-written snapshot holding one in_progress batch whose store "gone" does not exist.
  write_text(dir.path() / "vector_stores.json",
             R"({"schema_version":1,"stores":[],"batches":[)"
             R"({"id":"b1","vector_store_id":"gone","created_at":1,"file_ids":["x"],"status":"in_progress"}]})");
  auto registry = *VectorStoreRegistry::with_data_dir(dir.path());
  // A batch whose store is missing still answers under its store id.
  EXPECT_EQ((*registry->get_batch("gone", "b1"))["status"], "in_progress");
  // Two passes show that cancel can be repeated: an already cancelled batch still answers
  // cancelled, with 1 cancelled file because file_ids has one entry.
  for (int i = 0; i < 2; ++i) {
    auto cancelled = registry->cancel_batch("gone", "b1");
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ((*cancelled)["status"], "cancelled");
    EXPECT_EQ((*cancelled)["file_counts"]["cancelled"], 1);
  }
}

TEST(VectorStoreRegistry, FileIdsForStores) {
  Rig rig;
  const std::string a = rig.create({"fa1", "fa2"});
  const std::string b = rig.create({"fb"});
  struct Case {
    const char* name;
    std::vector<std::string> store_ids;
    std::optional<std::unordered_set<std::string>> want;
  };
  // An empty store list gives nullopt, meaning no filter, while only unknown ids give an empty
  // set, which matches nothing. Repeated or unknown ids mixed with known ones just contribute no
  // extra files.
  const Case cases[] = {
      {"no stores", {}, std::nullopt},
      {"unknown stores", {"vs_nope"}, std::unordered_set<std::string>{}},
      {"one store twice", {a, a}, std::unordered_set<std::string>{"fa1", "fa2"}},
      {"two stores", {a, b, "vs_nope"}, std::unordered_set<std::string>{"fa1", "fa2", "fb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.registry->file_ids_for_stores(c.store_ids), c.want);
  }
}

TEST(VectorStoreRegistry, StateSurvivesARestart) {
  Rig rig;
  EXPECT_FALSE(fs::exists(rig.snapshot_path())) << "nothing is written before the first change";
  const std::string id = rig.create({"f1"});
  (void)rig.registry->create_batch(id, {"f2"}, 11);
  // Captured after both changes, so the reload below must reproduce these exact bytes.
  const std::string text = read_text(rig.snapshot_path());
  EXPECT_EQ(rig.on_disk(), rig.registry->snapshot());

  auto reloaded = rig.load();
  EXPECT_EQ(reloaded->snapshot(), rig.registry->snapshot());
  // Reloading and re-serializing gives byte-identical text, so to_json is stable across a round
  // trip.
  EXPECT_EQ(reloaded->snapshot().to_json(), text);
  EXPECT_EQ(read_text(rig.snapshot_path()), text) << "loading writes nothing";
}

TEST(VectorStoreRegistry, ConcurrentChangesAllReachTheDisk) {
  Rig rig;
  const std::string shared = rig.create();
  constexpr int kThreads = 8;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // File ids "f<t>_<i>" are distinct across threads, so none are merged and the shared store
    // should end with 8 × 8 = 64 files.
    threads.emplace_back([&rig, &shared, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(rig.registry->create("c", {}, json::Value::object(), static_cast<std::uint64_t>(i)).has_value());
        EXPECT_TRUE(rig.registry->add_file(shared, "f" + std::to_string(t) + "_" + std::to_string(i)).has_value());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The newest state was written last: the file holds every change.
  EXPECT_EQ(rig.on_disk(), rig.registry->snapshot());
  auto reloaded = rig.load();
  // 1 + 64 = 65: the shared store plus one store per iteration of every thread.
  EXPECT_EQ(reloaded->list()["data"].size(), 1u + kThreads * kEach);
  EXPECT_EQ((*reloaded->get(shared))["file_counts"]["total"], kThreads * kEach);
  // No temporary file is left behind.
  std::size_t entries = 0;
  // Only vector_stores.json should remain, so any extra directory entry left by the write path
  // fails the count.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(rig.dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(VectorStoreRegistry, AFailedWriteIsReportedAndTheChangeTakenBack) {
  Rig rig;
  const std::string id = rig.create({"f"});
  fs::remove(rig.snapshot_path());
  fs::create_directory(rig.snapshot_path());  // the rename over it fails
  // Captures info-and-above lines of the morlith target, so the warning below can be checked.
  testing_support::LogCapture capture("morlith=info");

  auto added = rig.registry->add_file(id, "g");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().status, 500u);
  EXPECT_EQ(added.error().code, "persistence_error");
  EXPECT_EQ(added.error().message.rfind("Failed to persist vector stores: ", 0), 0u) << added.error().message;
  EXPECT_TRUE(capture.contains("WARN morlith::vector_stores: failed to persist vector stores: "));
  // The in-memory total is still 1 because the failed add of "g" was undone.
  EXPECT_EQ((*rig.registry->get(id))["file_counts"]["total"], 1) << "the change is taken back";

  // The next write that succeeds carries only what succeeded.
  fs::remove(rig.snapshot_path());
  ASSERT_TRUE(rig.registry->add_file(id, "h").has_value());
  // The file holds f and h but not g, so nothing of the failed change leaked into the later write.
  EXPECT_EQ(rig.on_disk().stores.at(0).file_ids, (std::vector<std::string>{"f", "h"}));
}

TEST(VectorStoreRegistry, EveryChangeWhoseWriteFailsLeavesTheStateAsItWas) {
  using Change = std::function<ObjectResult(VectorStoreRegistry&)>;
  // Each change alters the snapshot written below: delete_file "f", a batch adding the new id "x",
  // or cancelling the in_progress batch.
  const std::pair<const char*, Change> changes[] = {
      {"create", [](VectorStoreRegistry& r) { return r.create("ghost", {"x"}, json::Value::object(), 5); }},
      {"remove", [](VectorStoreRegistry& r) { return r.remove("vs_1"); }},
      {"add_file", [](VectorStoreRegistry& r) { return r.add_file("vs_1", "x"); }},
      {"delete_file", [](VectorStoreRegistry& r) { return r.delete_file("vs_1", "f"); }},
      {"create_batch", [](VectorStoreRegistry& r) { return r.create_batch("vs_1", {"g", "x"}, 5); }},
      {"cancel_batch", [](VectorStoreRegistry& r) { return r.cancel_batch("vs_1", "vsfb_1"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // A fresh rig per change keeps the three phases below from seeing another change's state.
    Rig rig;
    // The file has no schema_version but still loads. Store vs_1 holds f, g, f, and its batch
    // vsfb_1 is in_progress.
    write_text(rig.snapshot_path(),
               R"({"stores":[{"id":"vs_1","name":"n","created_at":1,"file_ids":["f","g","f"],"metadata":{}}],)"
               R"("batches":[{"id":"vsfb_1","vector_store_id":"vs_1","created_at":2,"file_ids":["g"],)"
               R"("status":"in_progress"}]})");
    // Reloads so the registry holds the hand-written state, since the rig's first registry was
    // loaded before the file existed.
    rig.registry = rig.load();
    const RegistrySnapshot before = rig.registry->snapshot();
    {
      // The write fails after its rename: a reader looking while it fails
      // sees the state as it was, and so does the file afterwards.
      std::vector<RegistrySnapshot> seen;
      testing::FailDirectorySync fail(0, [&] { seen.push_back(rig.registry->snapshot()); });
      auto failed = change(*rig.registry);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().code, "persistence_error");
      // Requiring at least one snapshot proves the hook ran, so the loop below is not vacuously
      // true.
      ASSERT_FALSE(seen.empty());
      for (const RegistrySnapshot& s : seen) EXPECT_EQ(s, before);
    }
    EXPECT_EQ(rig.registry->snapshot(), before);
    EXPECT_EQ(rig.on_disk(), before);

    // The rename fails.
    fs::remove(rig.snapshot_path());
    fs::create_directory(rig.snapshot_path());
    // The second failure mode: the directory in the file's place makes the rename itself fail.
    auto failed = change(*rig.registry);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "persistence_error");
    EXPECT_EQ(rig.registry->snapshot(), before);

    // Retried once the disk works again, the change is made exactly once.
    fs::remove(rig.snapshot_path());
    ASSERT_TRUE(change(*rig.registry).has_value());
    EXPECT_EQ(rig.on_disk(), rig.registry->snapshot());
    // The retry really changed the state.
    EXPECT_NE(rig.registry->snapshot(), before);
    // At most 2 stores, vs_1 plus one "ghost", shows that the two failed creates left nothing
    // behind.
    EXPECT_LE(rig.registry->list()["data"].size(), 2u);
  }
}

TEST(VectorStoreRegistry, AWriteThatFailsAfterItsRenameLeavesTheFileAsItWas) {
  Rig rig;
  const std::string id = rig.create({"f"});
  // The file's text before the failing create, to compare byte for byte afterwards.
  const std::string text = read_text(rig.snapshot_path());
  {
    testing::FailDirectorySync fail;  // the new file is in place, its directory sync fails
    auto created = rig.registry->create("ghost", {}, json::Value::object(), 11);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().code, "persistence_error");
  }
  EXPECT_EQ(ids_of(rig.registry->list()), std::vector<std::string>{id});
  EXPECT_EQ(read_text(rig.snapshot_path()), text);
  EXPECT_EQ(ids_of(rig.load()->list()), std::vector<std::string>{id}) << "nothing comes back at a restart";
}

// Listings taken all the while by another thread never show a store whose
// create failed to be written.
TEST(VectorStoreRegistry, ConcurrentListingsNeverShowAChangeWhoseWriteFails) {
  Rig rig;
  const std::vector<std::string> stored = {rig.create()};
  std::atomic<bool> done{false};
  std::size_t listings = 0;
  std::size_t shown = 0;
  std::thread reader([&] {
    // Adding the bool counts one per listing that differs from the stored list. listings and shown
    // are read only after join(), which orders those reads after the thread's writes.
    for (; !done; ++listings) shown += ids_of(rig.registry->list()) != stored;
  });
  {
    testing::FailDirectorySync fail;
    for (int i = 0; i < 100; ++i) {
      EXPECT_FALSE(rig.registry->create("ghost", {}, json::Value::object(), 11).has_value());
    }
  }
  // The atomic flag stops the reader loop once the failing creates are done.
  done = true;
  reader.join();
  EXPECT_EQ(shown, 0u) << "in " << listings << " listings";
  EXPECT_EQ(ids_of(rig.registry->list()), stored);
}

TEST(VectorStoreRegistry, LoadingWarnsOfOtherSchemaVersions) {
  // A missing schema_version is reported as 0 and version 2 as 2; both snapshots still load, with
  // a warning naming the supported version 1.
  for (const auto& [text, version] : {std::pair{std::string(R"({"stores":[],"batches":[]})"), 0},
                                      std::pair{std::string(R"({"schema_version":2,"stores":[],"batches":[]})"), 2}}) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_text(dir.path() / "vector_stores.json", text);
    testing_support::LogCapture capture("morlith=info");
    auto registry = VectorStoreRegistry::with_data_dir(dir.path());
    ASSERT_TRUE(registry.has_value());
    EXPECT_TRUE(capture.contains("WARN morlith::vector_stores: vector store snapshot schema_version=" +
                                 std::to_string(version) + " differs from supported=1"));
  }
}

TEST(VectorStoreRegistry, LoadingFailsOnABadSnapshot) {
  TempDir dir;
  // The store record lacks metadata, so loading fails with the parser's message and its position.
  write_text(dir.path() / "vector_stores.json",
             R"({"stores":[{"id":"vs_1","name":"n","created_at":1,"file_ids":[]}],"batches":[]})");
  auto bad = VectorStoreRegistry::with_data_dir(dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "missing field `metadata` at line 1 column 64");

  fs::remove(dir.path() / "vector_stores.json");
  // With a directory where the snapshot should be, reading fails and the message carries the OS
  // error text.
  fs::create_directory(dir.path() / "vector_stores.json");
  auto unreadable = VectorStoreRegistry::with_data_dir(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().message().find("(os error 21)"), std::string::npos) << unreadable.error().message();

  write_text(dir.path() / "plain", "x");
  // A data directory below a regular file fails to load, again with the OS error text.
  auto not_a_dir = VectorStoreRegistry::with_data_dir(dir.path() / "plain" / "data");
  ASSERT_FALSE(not_a_dir.has_value());
  EXPECT_NE(not_a_dir.error().message().find("(os error 20)"), std::string::npos) << not_a_dir.error().message();
}

TEST(VectorStoreRegistry, LoadingKeepsTheLaterOfTwoRecordsWithOneId) {
  TempDir dir;
  write_text(dir.path() / "vector_stores.json",
             R"({"stores":[{"id":"vs_1","name":"first","created_at":1,"file_ids":[],"metadata":{}},)"
             R"({"id":"vs_1","name":"second","created_at":2,"file_ids":["unknown"],"metadata":null}],"batches":[]})");
  auto registry = *VectorStoreRegistry::with_data_dir(dir.path());
  const json::Value store = *registry->get("vs_1");
  EXPECT_EQ(store["name"], "second");
  EXPECT_TRUE(store["metadata"].is_null());
  EXPECT_EQ(registry->list()["data"].size(), 1u);
}

}  // namespace
}  // namespace morlith::vector_stores
