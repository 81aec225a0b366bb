/*
 * Keeps vector stores and file batches in two sharded maps keyed by id and, when a data directory
 * is given, mirrors the whole state in one snapshot file there. with_data_dir() fills the maps
 * from that file once, at start. Each changing operation takes change_mutex_, reads the records it
 * alters, builds a Change and passes it with its answer object to commit(). commit() writes
 * snapshot_with(change) first and applies the change to the maps only after the write succeeds.
 * Reading operations go straight to the maps without the mutex and build JSON objects from the
 * records they find.
 */
#include "vector_stores/registry.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/logger.h>

#include "common/atomic_file.hpp"
#include "common/ids.hpp"
#include "common/read_file.hpp"
#include "files/file_store.hpp"
#include "log/log.hpp"

namespace morlith::vector_stores {
namespace {

namespace fs = std::filesystem;

// The snapshot's name inside the data directory; its stem also picks which leftover temporary
// files with_data_dir() removes.
constexpr std::string_view kSnapshotName = "vector_stores.json";

spdlog::logger& log() {
  // The logger is looked up on the first call only; the reference is cached in a function-local
  // static.
  static spdlog::logger& l = morlith::log::get("morlith::vector_stores");
  return l;
}

// A linear search, used both for a store's file-id list and for the drop lists of a Change.
bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The innermost text of an error: the system's own words.
std::string os_text(const Error& e) { return e.causes().empty() ? e.message() : e.causes().back(); }

// Ties on created_at fall back to id, so records made in the same second still get a fixed order:
// (5, "vs_b") and (5, "vs_a") come out "vs_a" first. The snapshot file's order then does not
// depend on the maps' iteration order.
template <class T>
void order_by_creation(std::vector<T>& records) {
  std::sort(records.begin(), records.end(), [](const T& a, const T& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
}

}  // namespace

// Starts with empty maps and does no I/O; only with_data_dir() loads a snapshot.
VectorStoreRegistry::VectorStoreRegistry(std::optional<fs::path> data_dir) : data_dir_(std::move(data_dir)) {}

Result<std::shared_ptr<VectorStoreRegistry>> VectorStoreRegistry::with_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  // The directory is made before anything else, so the existence check and later snapshot writes
  // have somewhere to go.
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Error(os_error_text(ec.value())));
  auto registry = std::make_shared<VectorStoreRegistry>(data_dir);
  const fs::path path = data_dir / kSnapshotName;
  // The temporary files of snapshot writes cut short (the process killed
  // mid-write); other files of the data directory are not touched.
  const std::string stem = path.stem().string();
  // A count of zero logs nothing; the INFO line appears only when something was removed.
  if (const std::size_t removed =
          remove_temp_siblings(data_dir, [&](std::string_view name) { return name == stem; })) {
    log().info("removed {} leftover temporary file(s) of unfinished snapshot writes from {}", removed,
               data_dir.string());
  }
  // An error while checking existence is treated like a missing file: the registry starts empty
  // instead of failing.
  if (!fs::exists(path, ec) || ec) return registry;
  auto text = read_file(path);
  if (!text) return std::unexpected(Error(os_text(text.error())));
  auto snap = RegistrySnapshot::parse(*text);
  if (!snap) return std::unexpected(Error(std::move(snap.error())));
  // A different schema version is only warned about; the records are loaded exactly as parsed.
  if (snap->schema_version != kSchemaVersion) {
    log().warn("vector store snapshot schema_version={} differs from supported={}", snap->schema_version,
               kSchemaVersion);
  }
  for (StoredVectorStore& s : snap->stores) {
    // The id is copied before the record is moved into the map, because the key cannot come from a
    // moved-from record. With insert_or_assign, a later record with a repeated id replaces an
    // earlier one.
    std::string id = s.id;
    registry->stores_.insert_or_assign(std::move(id), std::move(s));
  }
  for (StoredFileBatch& b : snap->batches) {
    std::string id = b.id;
    registry->batches_.insert_or_assign(std::move(id), std::move(b));
  }
  return registry;
}

// Requires data_dir_ to hold a value; commit() checks this before calling. The directory is
// created again on every write, so one removed while running is recreated.
std::expected<void, std::string> VectorStoreRegistry::write_snapshot(const RegistrySnapshot& snap) const {
  std::error_code ec;
  fs::create_directories(*data_dir_, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  if (auto written = write_file_atomic(*data_dir_ / kSnapshotName, snap.to_json()); !written) {
    return std::unexpected(os_text(written.error()));
  }
  return {};
}

ObjectResult VectorStoreRegistry::commit(json::Value object, Change change) {
  // Without a data directory the change is applied in memory only, and commit() cannot fail.
  if (data_dir_) {
    // The state with the change is built and written before any map is touched. If the write
    // fails, the maps still hold the old state and no reader has seen the change.
    auto written = write_snapshot(snapshot_with(change));
    if (!written) {
      log().warn("failed to persist vector stores: {}", written.error());
      // A write that failed only after the new file took the old one's
      // place (syncing the directory) left the change on disk: the state
      // as it stands goes back.
      (void)write_snapshot(snapshot());
      return std::unexpected(persistence_failed(written.error()));
    }
  }
  // Drops are applied before puts, so a record both dropped and put in one change ends up present.
  for (const std::string& id : change.drop_stores) (void)stores_.erase(id);
  for (const std::string& id : change.drop_batches) (void)batches_.erase(id);
  for (StoredVectorStore& store : change.put_stores) {
    std::string id = store.id;
    stores_.insert_or_assign(std::move(id), std::move(store));
  }
  for (StoredFileBatch& batch : change.put_batches) {
    std::string id = batch.id;
    batches_.insert_or_assign(std::move(id), std::move(batch));
  }
  return object;
}

ObjectResult VectorStoreRegistry::create(std::optional<std::string> name, std::vector<std::string> file_ids,
                                         json::Value metadata, std::uint64_t created_at) {
  // The id is made before the name, because a store created without a name takes its id as its
  // name.
  StoredVectorStore store{.id = new_id("vs_"),
                          .name = {},
                          .created_at = created_at,
                          .file_ids = std::move(file_ids),
                          .metadata = std::move(metadata)};
  store.name = name ? std::move(*name) : store.id;
  json::Value object = store.to_object();
  Change change;
  change.put_stores.push_back(std::move(store));
  // The lock is taken only around the commit, because a new store reads no existing record
  // beforehand.
  std::lock_guard lock(change_mutex_);
  return commit(std::move(object), std::move(change));
}

ObjectResult VectorStoreRegistry::get(std::string_view store_id) const {
  // The object is built inside the lambda given to with(); an empty result means no store has that
  // id.
  auto object = stores_.with(std::string(store_id), [](const StoredVectorStore& s) { return s.to_object(); });
  if (!object) return std::unexpected(store_not_found(store_id));
  return std::move(*object);
}

json::Value VectorStoreRegistry::list() const {
  std::vector<json::Value> objects;
  for (const auto& [id, store] : stores_.snapshot()) objects.push_back(store.to_object());
  // The order comes from sorting the finished objects, not from the maps.
  files::sort_newest_first(objects);
  return list_object(std::move(objects));
}

ObjectResult VectorStoreRegistry::remove(std::string_view store_id) {
  std::lock_guard lock(change_mutex_);
  const std::string id(store_id);
  // The existence check runs under the lock, so no other change can remove the store between this
  // check and the commit.
  if (!stores_.contains(id)) return std::unexpected(store_not_found(store_id));
  Change change;
  change.drop_stores.push_back(id);
  // The store's batches are found by scanning every batch and are dropped in the same change, so
  // the commit leaves no batch pointing at the removed store.
  batches_.for_each([&](const std::string& batch_id, const StoredFileBatch& b) {
    if (b.vector_store_id == store_id) change.drop_batches.push_back(batch_id);
  });
  return commit({{"deleted", true}, {"id", store_id}, {"object", "vector_store.deleted"}}, std::move(change));
}

ObjectResult VectorStoreRegistry::add_file(std::string_view store_id, std::string_view file_id) {
  std::lock_guard lock(change_mutex_);
  // The store is read as a value, edited, and put back whole through the change; the map itself
  // changes only inside commit().
  std::optional<StoredVectorStore> store = stores_.get(std::string(store_id));
  if (!store) return std::unexpected(store_not_found(store_id));
  // Adding an id that is already listed still commits and answers the file object, rewriting the
  // snapshot with unchanged content.
  if (!lists(store->file_ids, file_id)) store->file_ids.emplace_back(file_id);
  // The file object's created_at is the store's, not the time of this add.
  json::Value object = vector_store_file_object(store_id, file_id, store->created_at);
  Change change;
  change.put_stores.push_back(std::move(*store));
  return commit(std::move(object), std::move(change));
}

ObjectResult VectorStoreRegistry::get_file(std::string_view store_id, std::string_view file_id) const {
  // The result is nested: an empty outer value means no such store, and an empty inner value means
  // the store does not list the file.
  auto object = stores_.with(std::string(store_id), [&](const StoredVectorStore& s) -> std::optional<json::Value> {
    if (!lists(s.file_ids, file_id)) return std::nullopt;
    return vector_store_file_object(store_id, file_id, s.created_at);
  });
  if (!object) return std::unexpected(store_not_found(store_id));
  if (!*object) return std::unexpected(file_not_in_store(file_id));
  return std::move(**object);
}

ObjectResult VectorStoreRegistry::list_files(std::string_view store_id) const {
  auto object = stores_.with(std::string(store_id), [&](const StoredVectorStore& s) {
    std::vector<json::Value> objects;
    objects.reserve(s.file_ids.size());
    for (const std::string& f : s.file_ids) objects.push_back(vector_store_file_object(store_id, f, s.created_at));
    return list_object(std::move(objects));
  });
  if (!object) return std::unexpected(store_not_found(store_id));
  return std::move(*object);
}

ObjectResult VectorStoreRegistry::delete_file(std::string_view store_id, std::string_view file_id) {
  std::lock_guard lock(change_mutex_);
  std::optional<StoredVectorStore> store = stores_.get(std::string(store_id));
  if (!store) return std::unexpected(store_not_found(store_id));
  // std::erase removes every occurrence and returns how many it removed. For example,
  // {"a","b","a"} minus "a" leaves {"b"} with deleted true. The change is committed even when
  // nothing was removed.
  const bool removed = std::erase(store->file_ids, file_id) > 0;
  Change change;
  change.put_stores.push_back(std::move(*store));
  return commit({{"deleted", removed},
                 {"id", file_id},
                 {"object", "vector_store.file.deleted"},
                 {"vector_store_id", store_id}},
                std::move(change));
}

ObjectResult VectorStoreRegistry::create_batch(std::string_view store_id, std::vector<std::string> file_ids,
                                               std::uint64_t created_at) {
  std::lock_guard lock(change_mutex_);
  std::optional<StoredVectorStore> store = stores_.get(std::string(store_id));
  if (!store) return std::unexpected(store_not_found(store_id));
  // Each id is checked against the list as it grows. So {"f","f"} on a store without "f" appends
  // "f" once, while the batch keeps both entries.
  for (const std::string& f : file_ids) {
    if (!lists(store->file_ids, f)) store->file_ids.push_back(f);
  }
  StoredFileBatch batch{.id = new_id("vsfb_"),
                        .vector_store_id = std::string(store_id),
                        .created_at = created_at,
                        .file_ids = std::move(file_ids),
                        .status = "completed"};
  // The object is built before the batch is moved into the change.
  json::Value object = batch.to_object();
  Change change;
  change.put_stores.push_back(std::move(*store));
  change.put_batches.push_back(std::move(batch));
  return commit(std::move(object), std::move(change));
}

ObjectResult VectorStoreRegistry::get_batch(std::string_view store_id, std::string_view batch_id) const {
  auto object = batches_.with(std::string(batch_id), [&](const StoredFileBatch& b) -> std::optional<json::Value> {
    if (b.vector_store_id != store_id) return std::nullopt;
    return b.to_object();
  });
  // An unknown batch and a batch of another store both give the same error.
  if (!object || !*object) return std::unexpected(batch_not_found(batch_id));
  return std::move(**object);
}

ObjectResult VectorStoreRegistry::cancel_batch(std::string_view store_id, std::string_view batch_id) {
  std::lock_guard lock(change_mutex_);
  std::optional<StoredFileBatch> batch = batches_.get(std::string(batch_id));
  if (!batch || batch->vector_store_id != store_id) return std::unexpected(batch_not_found(batch_id));
  // create_batch() records every batch as "completed", so only a status loaded from a snapshot can
  // change here. The batch is committed either way.
  if (batch->status != "completed") batch->status = "cancelled";
  json::Value object = batch->to_object();
  Change change;
  change.put_batches.push_back(std::move(*batch));
  return commit(std::move(object), std::move(change));
}

ObjectResult VectorStoreRegistry::list_batch_files(std::string_view store_id, std::string_view batch_id) const {
  auto object = batches_.with(std::string(batch_id), [&](const StoredFileBatch& b) -> std::optional<json::Value> {
    if (b.vector_store_id != store_id) return std::nullopt;
    std::vector<json::Value> objects;
    objects.reserve(b.file_ids.size());
    // Each file object takes the batch's created_at and the store_id as passed.
    for (const std::string& f : b.file_ids) objects.push_back(vector_store_file_object(store_id, f, b.created_at));
    return list_object(std::move(objects));
  });
  if (!object || !*object) return std::unexpected(batch_not_found(batch_id));
  return std::move(**object);
}

std::optional<std::unordered_set<std::string>> VectorStoreRegistry::file_ids_for_stores(
    std::span<const std::string> store_ids) const {
  // An empty input gives no set at all, which is kept distinct from an empty set. Ids of stores
  // that do not exist are skipped: {"vs_1", "vs_gone"} gives just vs_1's files.
  if (store_ids.empty()) return std::nullopt;
  std::unordered_set<std::string> file_ids;
  for (const std::string& id : store_ids) {
    (void)stores_.with(id, [&](const StoredVectorStore& s) { file_ids.insert(s.file_ids.begin(), s.file_ids.end()); });
  }
  return file_ids;
}

// The current state is snapshot_with() called with an empty Change.
RegistrySnapshot VectorStoreRegistry::snapshot() const { return snapshot_with(Change{}); }

RegistrySnapshot VectorStoreRegistry::snapshot_with(const Change& change) const {
  // A record that the change puts or drops is left out here; the ones it
  // puts go in after.
  const auto changes = [](const auto& puts, const std::vector<std::string>& drops, const std::string& id) {
    // A record counts as changed if its id is dropped or matches any put. For example, putting an
    // updated "vs_1" skips the map's old "vs_1" here.
    return lists(drops, id) ||
           std::any_of(puts.begin(), puts.end(), [&](const auto& record) { return record.id == id; });
  };
  RegistrySnapshot snap;
  for (auto& [id, store] : stores_.snapshot()) {
    if (!changes(change.put_stores, change.drop_stores, id)) snap.stores.push_back(std::move(store));
  }
  for (auto& [id, batch] : batches_.snapshot()) {
    if (!changes(change.put_batches, change.drop_batches, id)) snap.batches.push_back(std::move(batch));
  }
  // Puts are appended after the unchanged records, and the sort below then places them by
  // created_at and id. An updated store created at 5 lands between stores created at 3 and 7,
  // whatever order the change used.
  snap.stores.insert(snap.stores.end(), change.put_stores.begin(), change.put_stores.end());
  snap.batches.insert(snap.batches.end(), change.put_batches.begin(), change.put_batches.end());
  order_by_creation(snap.stores);
  order_by_creation(snap.batches);
  return snap;
}

}  // namespace morlith::vector_stores
