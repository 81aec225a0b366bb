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

constexpr std::string_view kSnapshotName = "vector_stores.json";

spdlog::logger& log() {
  static spdlog::logger& l = morlith::log::get("morlith::vector_stores");
  return l;
}

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The innermost text of an error: the system's own words.
std::string os_text(const Error& e) { return e.causes().empty() ? e.message() : e.causes().back(); }

template <class T>
void order_by_creation(std::vector<T>& records) {
  std::sort(records.begin(), records.end(), [](const T& a, const T& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
}

}  // namespace

VectorStoreRegistry::VectorStoreRegistry(std::optional<fs::path> data_dir) : data_dir_(std::move(data_dir)) {}

Result<std::shared_ptr<VectorStoreRegistry>> VectorStoreRegistry::with_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Error(os_error_text(ec.value())));
  auto registry = std::make_shared<VectorStoreRegistry>(data_dir);
  const fs::path path = data_dir / kSnapshotName;
  // The temporary files of snapshot writes cut short (the process killed
  // mid-write); other files of the data directory are not touched.
  const std::string stem = path.stem().string();
  if (const std::size_t removed =
          remove_temp_siblings(data_dir, [&](std::string_view name) { return name == stem; })) {
    log().info("removed {} leftover temporary file(s) of unfinished snapshot writes from {}", removed,
               data_dir.string());
  }
  if (!fs::exists(path, ec) || ec) return registry;
  auto text = read_file(path);
  if (!text) return std::unexpected(Error(os_text(text.error())));
  auto snap = RegistrySnapshot::parse(*text);
  if (!snap) return std::unexpected(Error(std::move(snap.error())));
  if (snap->schema_version != kSchemaVersion) {
    log().warn("vector store snapshot schema_version={} differs from supported={}", snap->schema_version,
               kSchemaVersion);
  }
  for (StoredVectorStore& s : snap->stores) {
    std::string id = s.id;
    registry->stores_.insert_or_assign(std::move(id), std::move(s));
  }
  for (StoredFileBatch& b : snap->batches) {
    std::string id = b.id;
    registry->batches_.insert_or_assign(std::move(id), std::move(b));
  }
  return registry;
}

void VectorStoreRegistry::restore_store(StoredVectorStore store) {
  std::string id = store.id;
  stores_.insert_or_assign(std::move(id), std::move(store));
}

void VectorStoreRegistry::restore_batch(StoredFileBatch batch) {
  std::string id = batch.id;
  batches_.insert_or_assign(std::move(id), std::move(batch));
}

std::expected<void, std::string> VectorStoreRegistry::write_snapshot() const {
  if (!data_dir_) return {};
  std::error_code ec;
  fs::create_directories(*data_dir_, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  if (auto written = write_file_atomic(*data_dir_ / kSnapshotName, snapshot().to_json()); !written) {
    return std::unexpected(os_text(written.error()));
  }
  return {};
}

template <class Undo>
ObjectResult VectorStoreRegistry::commit(json::Value object, Undo&& undo) {
  auto written = write_snapshot();
  if (written) return object;
  log().warn("failed to persist vector stores: {}", written.error());
  std::forward<Undo>(undo)();
  // A write that failed only after the new file took the old one's place
  // (syncing the directory) left the change on disk: put the state back.
  (void)write_snapshot();
  return std::unexpected(persistence_failed(written.error()));
}

ObjectResult VectorStoreRegistry::create(std::optional<std::string> name, std::vector<std::string> file_ids,
                                         json::Value metadata, std::uint64_t created_at) {
  StoredVectorStore store{.id = new_id("vs_"),
                          .name = {},
                          .created_at = created_at,
                          .file_ids = std::move(file_ids),
                          .metadata = std::move(metadata)};
  store.name = name ? std::move(*name) : store.id;
  json::Value object = store.to_object();
  const std::string id = store.id;
  std::lock_guard lock(change_mutex_);
  stores_.insert_or_assign(id, std::move(store));
  return commit(std::move(object), [&] { (void)stores_.erase(id); });
}

ObjectResult VectorStoreRegistry::get(std::string_view store_id) const {
  auto object = stores_.with(std::string(store_id), [](const StoredVectorStore& s) { return s.to_object(); });
  if (!object) return std::unexpected(store_not_found(store_id));
  return std::move(*object);
}

json::Value VectorStoreRegistry::list() const {
  std::vector<json::Value> objects;
  for (const auto& [id, store] : stores_.snapshot()) objects.push_back(store.to_object());
  files::sort_newest_first(objects);
  return list_object(std::move(objects));
}

ObjectResult VectorStoreRegistry::remove(std::string_view store_id) {
  std::lock_guard lock(change_mutex_);
  std::optional<StoredVectorStore> store = stores_.erase(std::string(store_id));
  if (!store) return std::unexpected(store_not_found(store_id));
  std::vector<StoredFileBatch> batches;
  batches_.erase_if([&](const std::string&, const StoredFileBatch& b) {
    if (b.vector_store_id != store_id) return false;
    batches.push_back(b);
    return true;
  });
  return commit({{"deleted", true}, {"id", store_id}, {"object", "vector_store.deleted"}}, [&] {
    restore_store(std::move(*store));
    for (StoredFileBatch& b : batches) restore_batch(std::move(b));
  });
}

ObjectResult VectorStoreRegistry::add_file(std::string_view store_id, std::string_view file_id) {
  std::lock_guard lock(change_mutex_);
  std::optional<StoredVectorStore> before;
  (void)stores_.update(std::string(store_id), [&](StoredVectorStore& s) {
    before = s;
    if (!lists(s.file_ids, file_id)) s.file_ids.emplace_back(file_id);
  });
  if (!before) return std::unexpected(store_not_found(store_id));
  return commit(vector_store_file_object(store_id, file_id, before->created_at),
                [&] { restore_store(std::move(*before)); });
}

ObjectResult VectorStoreRegistry::get_file(std::string_view store_id, std::string_view file_id) const {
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
  std::optional<StoredVectorStore> before;
  bool removed = false;
  (void)stores_.update(std::string(store_id), [&](StoredVectorStore& s) {
    before = s;
    removed = std::erase(s.file_ids, file_id) > 0;
  });
  if (!before) return std::unexpected(store_not_found(store_id));
  return commit({{"deleted", removed},
                 {"id", file_id},
                 {"object", "vector_store.file.deleted"},
                 {"vector_store_id", store_id}},
                [&] { restore_store(std::move(*before)); });
}

ObjectResult VectorStoreRegistry::create_batch(std::string_view store_id, std::vector<std::string> file_ids,
                                               std::uint64_t created_at) {
  std::lock_guard lock(change_mutex_);
  std::optional<StoredVectorStore> before;
  (void)stores_.update(std::string(store_id), [&](StoredVectorStore& s) {
    before = s;
    for (const std::string& f : file_ids) {
      if (!lists(s.file_ids, f)) s.file_ids.push_back(f);
    }
  });
  if (!before) return std::unexpected(store_not_found(store_id));
  StoredFileBatch batch{.id = new_id("vsfb_"),
                        .vector_store_id = std::string(store_id),
                        .created_at = created_at,
                        .file_ids = std::move(file_ids),
                        .status = "completed"};
  json::Value object = batch.to_object();
  const std::string batch_id = batch.id;
  batches_.insert_or_assign(batch_id, std::move(batch));
  return commit(std::move(object), [&] {
    (void)batches_.erase(batch_id);
    restore_store(std::move(*before));
  });
}

ObjectResult VectorStoreRegistry::get_batch(std::string_view store_id, std::string_view batch_id) const {
  auto object = batches_.with(std::string(batch_id), [&](const StoredFileBatch& b) -> std::optional<json::Value> {
    if (b.vector_store_id != store_id) return std::nullopt;
    return b.to_object();
  });
  if (!object || !*object) return std::unexpected(batch_not_found(batch_id));
  return std::move(**object);
}

ObjectResult VectorStoreRegistry::cancel_batch(std::string_view store_id, std::string_view batch_id) {
  std::lock_guard lock(change_mutex_);
  std::optional<StoredFileBatch> before;
  std::optional<json::Value> object;
  (void)batches_.update(std::string(batch_id), [&](StoredFileBatch& b) {
    if (b.vector_store_id != store_id) return;
    before = b;
    if (b.status != "completed") b.status = "cancelled";
    object = b.to_object();
  });
  if (!object) return std::unexpected(batch_not_found(batch_id));
  return commit(std::move(*object), [&] { restore_batch(std::move(*before)); });
}

ObjectResult VectorStoreRegistry::list_batch_files(std::string_view store_id, std::string_view batch_id) const {
  auto object = batches_.with(std::string(batch_id), [&](const StoredFileBatch& b) -> std::optional<json::Value> {
    if (b.vector_store_id != store_id) return std::nullopt;
    std::vector<json::Value> objects;
    objects.reserve(b.file_ids.size());
    for (const std::string& f : b.file_ids) objects.push_back(vector_store_file_object(store_id, f, b.created_at));
    return list_object(std::move(objects));
  });
  if (!object || !*object) return std::unexpected(batch_not_found(batch_id));
  return std::move(**object);
}

std::vector<std::string> VectorStoreRegistry::vector_store_ids_for_tools(std::span<const json::Value> tools) {
  std::vector<std::string> ids;
  for (const json::Value& tool : tools) {
    if (!tool.is_object()) continue;
    const auto type = tool.find("type");
    if (type == tool.end() || !type->is_string()) continue;
    const auto& name = type->get_ref<const std::string&>();
    if (name != "file_search" && name != "file_search_preview") continue;
    const auto named = tool.find("vector_store_ids");
    if (named == tool.end() || !named->is_array()) continue;
    for (const json::Value& id : *named) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
  }
  return ids;
}

std::optional<std::unordered_set<std::string>> VectorStoreRegistry::file_ids_for_tools(
    std::span<const json::Value> tools) const {
  const std::vector<std::string> store_ids = vector_store_ids_for_tools(tools);
  if (store_ids.empty()) return std::nullopt;
  std::unordered_set<std::string> file_ids;
  for (const std::string& id : store_ids) {
    (void)stores_.with(id, [&](const StoredVectorStore& s) { file_ids.insert(s.file_ids.begin(), s.file_ids.end()); });
  }
  return file_ids;
}

RegistrySnapshot VectorStoreRegistry::snapshot() const {
  RegistrySnapshot snap;
  for (auto& [id, store] : stores_.snapshot()) snap.stores.push_back(std::move(store));
  for (auto& [id, batch] : batches_.snapshot()) snap.batches.push_back(std::move(batch));
  order_by_creation(snap.stores);
  order_by_creation(snap.batches);
  return snap;
}

}  // namespace morlith::vector_stores
