// File: vector_stores/registry.hpp
//
// VectorStoreRegistry: the vector stores and file batches that clients
// create, kept in memory and mirrored in one snapshot file,
// "vector_stores.json" in the data directory, which is read at start-up
// and rewritten after every change. A vector store is only a named list of
// file ids: nothing is embedded or indexed, no file content is held, and no
// operation checks that a file id exists in the file store. The local file
// search asks file_ids_for_stores() which uploaded files the vector stores
// that a request's file_search tools name let it search.
//
// Example:
//   auto registry = VectorStoreRegistry::with_data_dir(data_dir);  // Result<...>
//   auto store = (*registry)->create("docs", {"file_a"}, json::Value::object(), now);
//   std::string id = (*store)["id"];                                // "vs_<32 hex>"
//   auto batch = (*registry)->create_batch(id, {"file_b"}, now);    // "vsfb_<32 hex>"
//   auto filter = (*registry)->file_ids_for_stores({id});           // {"file_a", "file_b"}
//
// Persistence: a change is written before it is made. The whole state with
// the change goes to the snapshot file (an atomic, fsynced replace), and
// only once that write has succeeded is the change made in memory, where
// readers see it. Changes take turns, each with its write, so the file on
// disk always ends with the newest state. A change whose snapshot cannot be
// written is never made (and the file is rewritten with the state as it
// stands, in case only the final directory sync failed): it fails with
// persistence_failed() (500), and no reader has seen it.
//
// Thread safety: every member function may be called from any thread at any
// time. The changing operations (create, remove, add_file, delete_file,
// create_batch, cancel_batch) and with_data_dir() do file I/O: call them on
// the blocking pool, not on a lane. The reading ones take only short
// shard locks and never wait for a write; a change of two records (a
// batch and its store) may show one of them a moment before the other.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/sharded_map.hpp"
#include "json/value.hpp"
#include "vector_stores/records.hpp"
#include "vector_stores/vector_store_error.hpp"

namespace morlith::vector_stores {

// The result of an operation that answers a JSON object.
using ObjectResult = std::expected<json::Value, VectorStoreError>;

class VectorStoreRegistry {
 public:
  // with_data_dir()
  //
  // Creates `data_dir` (with missing parents) and loads
  // "<data_dir>/vector_stores.json" when it exists; a snapshot whose
  // "schema_version" is not 1 loads with a warning. First removes the
  // temporary files that unfinished snapshot writes left beside it, with
  // one INFO line. Without the file the registry starts empty and nothing
  // is written until the first change.
  // Fails with the system's error text when the directory cannot be
  // created or the file cannot be read, and with the JSON reader's text
  // (with line and column) when it is not a valid snapshot. Blocking.
  [[nodiscard]] static Result<std::shared_ptr<VectorStoreRegistry>> with_data_dir(
      const std::filesystem::path& data_dir);

  // A registry over `data_dir`, empty; without a directory it keeps
  // everything in memory only.
  explicit VectorStoreRegistry(std::optional<std::filesystem::path> data_dir = std::nullopt);
  VectorStoreRegistry(const VectorStoreRegistry&) = delete;
  VectorStoreRegistry& operator=(const VectorStoreRegistry&) = delete;

  // create()
  //
  // A new store named `name` (its own id when none is given) holding
  // `file_ids` exactly as given, duplicates included. Returns its vector
  // store object. Fails only with persistence_failed().
  [[nodiscard]] ObjectResult create(std::optional<std::string> name, std::vector<std::string> file_ids,
                                    json::Value metadata, std::uint64_t created_at);

  // get(): the vector store object, or store_not_found().
  [[nodiscard]] ObjectResult get(std::string_view store_id) const;

  // list(): the list object of every store, newest first.
  [[nodiscard]] json::Value list() const;

  // remove()
  //
  // Removes the store and every batch created for it; the file store is
  // not touched. Returns {"deleted": true, "id", "object":
  // "vector_store.deleted"}, or store_not_found() / persistence_failed().
  [[nodiscard]] ObjectResult remove(std::string_view store_id);

  // add_file()
  //
  // Appends `file_id` to the store's list unless it is there already.
  // Returns the vector-store file object with the store's created_at, or
  // store_not_found() / persistence_failed().
  [[nodiscard]] ObjectResult add_file(std::string_view store_id, std::string_view file_id);

  // get_file()
  //
  // The vector-store file object (with the store's created_at) when the
  // store lists `file_id`; store_not_found() or file_not_in_store().
  [[nodiscard]] ObjectResult get_file(std::string_view store_id, std::string_view file_id) const;

  // list_files()
  //
  // The list object with one vector-store file object per entry of the
  // store's list, in order; or store_not_found().
  [[nodiscard]] ObjectResult list_files(std::string_view store_id) const;

  // delete_file()
  //
  // Removes every occurrence of `file_id` from the store's list (batches
  // keep listing it). Returns {"deleted": whether the list held it, "id",
  // "object": "vector_store.file.deleted", "vector_store_id"}, or
  // store_not_found() / persistence_failed().
  [[nodiscard]] ObjectResult delete_file(std::string_view store_id, std::string_view file_id);

  // create_batch()
  //
  // Appends each of `file_ids` that the store does not list yet (an id
  // repeated in `file_ids` once) and records a "completed" batch holding
  // `file_ids` as given. Returns the file batch object, or store_not_found()
  // / persistence_failed().
  [[nodiscard]] ObjectResult create_batch(std::string_view store_id, std::vector<std::string> file_ids,
                                          std::uint64_t created_at);

  // get_batch()
  //
  // The file batch object; batch_not_found() when the batch is unknown or
  // was created for another store (the store itself is not looked up).
  [[nodiscard]] ObjectResult get_batch(std::string_view store_id, std::string_view batch_id) const;

  // cancel_batch()
  //
  // Sets the batch's status to "cancelled" unless it is "completed" (a
  // completed batch stays completed). Returns the batch object after the
  // change; errors as get_batch(), or persistence_failed().
  [[nodiscard]] ObjectResult cancel_batch(std::string_view store_id, std::string_view batch_id);

  // list_batch_files()
  //
  // The list object with one vector-store file object per entry of the
  // batch's list, with the batch's created_at and `store_id`; errors as
  // get_batch().
  [[nodiscard]] ObjectResult list_batch_files(std::string_view store_id, std::string_view batch_id) const;

  // file_ids_for_stores()
  //
  // Nothing when `store_ids` is empty (the search is then not restricted);
  // otherwise the file ids of every named store that exists, which may be
  // an empty set (the search then finds nothing). The local file search
  // passes the store ids that a request's file_search tools name.
  [[nodiscard]] std::optional<std::unordered_set<std::string>> file_ids_for_stores(
      std::span<const std::string> store_ids) const;

  // snapshot()
  //
  // A copy of the whole state, stores and batches ordered by created_at,
  // then id; the content of the snapshot file.
  [[nodiscard]] RegistrySnapshot snapshot() const;

 private:
  // The records one change puts in place (new or replacing those of their
  // ids) and the ids it takes out.
  struct Change {
    std::vector<StoredVectorStore> put_stores;
    std::vector<std::string> drop_stores;
    std::vector<StoredFileBatch> put_batches;
    std::vector<std::string> drop_batches;
  };

  // The state as snapshot() gives it, with `change` made.
  RegistrySnapshot snapshot_with(const Change& change) const;
  // Writes `snap` to the snapshot file; the system's error text.
  std::expected<void, std::string> write_snapshot(const RegistrySnapshot& snap) const;
  // Under change_mutex_ (held by the caller): writes the state with
  // `change`, then makes the change and answers `object`; when the write
  // fails, answers persistence_failed() without making it.
  ObjectResult commit(json::Value object, Change change);

  ShardedMap<std::string, StoredVectorStore> stores_;
  ShardedMap<std::string, StoredFileBatch> batches_;
  std::optional<std::filesystem::path> data_dir_;

  // Held by each change from before it reads the records it changes until
  // it has made the change (or given it up), so that changes and their
  // writes take turns. Readers never take it.
  std::mutex change_mutex_;
};

}  // namespace morlith::vector_stores
