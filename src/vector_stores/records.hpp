// File: vector_stores/records.hpp
//
// The records of the vector-store registry and their two outward forms:
// - the JSON objects that clients see (untyped values, keys sorted):
//   vector stores, file batches, vector-store files and lists of them;
// - the snapshot file "vector_stores.json", written in a pretty form with
//   its keys in declared order and read back by a strict reader.
//
// Example:
//   StoredVectorStore s{.id = "vs_1", .name = "docs", .created_at = 5,
//                       .file_ids = {"file_a"}, .metadata = json::Value::object()};
//   s.to_object()["file_counts"]["total"];   // 1
//   RegistrySnapshot snap{.stores = {s}};
//   std::string text = snap.to_json();        // "{\n  \"schema_version\": 1,\n  ..."
//   auto back = RegistrySnapshot::parse(text);  // *back == snap
//
// See vector_stores/registry.hpp for the registry that keeps them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace morlith::vector_stores {

inline constexpr std::uint32_t kSchemaVersion = 1;

// One vector store: a named, ordered list of file ids.
struct StoredVectorStore {
  std::string id;                     // "vs_" + 32 lower-case hex digits
  std::string name;                   // the id when the creator gave none
  std::uint64_t created_at = 0;       // seconds since the Unix epoch
  std::vector<std::string> file_ids;  // may hold duplicates (as created)
  json::Value metadata;               // any JSON value, kept as given

  // to_object()
  //
  // {"created_at", "file_counts": {"cancelled": 0, "completed": n,
  // "failed": 0, "in_progress": 0, "total": n}, "id", "last_active_at"
  // (the creation time: nothing later is tracked), "metadata", "name",
  // "object": "vector_store", "status": "completed", "usage_bytes": 0},
  // n counting every entry of `file_ids`.
  [[nodiscard]] json::Value to_object() const;

  bool operator==(const StoredVectorStore&) const = default;
};

// One file batch: the file ids added to a store in one request.
struct StoredFileBatch {
  std::string id;                     // "vsfb_" + 32 lower-case hex digits
  std::string vector_store_id;
  std::uint64_t created_at = 0;
  std::vector<std::string> file_ids;  // as the creator passed them
  std::string status;                 // "completed" or "cancelled" (others only when loaded)

  // to_object()
  //
  // {"created_at", "file_counts": {"cancelled": n if "cancelled" else 0,
  // "completed": n if "completed" else 0, "failed": 0, "in_progress": 0,
  // "total": n}, "id", "object": "vector_store.file_batch", "status",
  // "vector_store_id"}.
  [[nodiscard]] json::Value to_object() const;

  bool operator==(const StoredFileBatch&) const = default;
};

// The content of "vector_stores.json".
struct RegistrySnapshot {
  std::uint32_t schema_version = kSchemaVersion;  // 0 when read without the key
  std::vector<StoredVectorStore> stores;
  std::vector<StoredFileBatch> batches;

  // to_json()
  //
  // The pretty form: each member and element on its own line, two spaces
  // per level, ": " after keys, [] and {} for empty containers, no final
  // line break. Keys in declared order ("schema_version", "stores",
  // "batches"; "id", "name", "created_at", "file_ids", "metadata";
  // "id", "vector_store_id", "created_at", "file_ids", "status"); objects
  // inside metadata with sorted keys. Stores and batches in the order held.
  [[nodiscard]] std::string to_json() const;

  // parse()
  //
  // Reads a snapshot text: exactly one JSON value (white space around it
  // allowed). Each record is an object (every key required except
  // "schema_version"; unknown keys ignored; a repeated key fails) or an
  // array of all its fields in declared order. Fails with the JSON reader's
  // text, e.g. "missing field `batches` at line 4 column 1".
  [[nodiscard]] static std::expected<RegistrySnapshot, std::string> parse(std::string_view text);

  bool operator==(const RegistrySnapshot&) const = default;
};

// vector_store_file_object()
//
// {"created_at", "id": file id, "last_error": null, "object":
// "vector_store.file", "status": "completed", "usage_bytes": 0 (as the
// store's own), "vector_store_id"}.
[[nodiscard]] json::Value vector_store_file_object(std::string_view store_id, std::string_view file_id,
                                                   std::uint64_t created_at);

// list_object()
//
// {"data": [objects...], "has_more": false, "object": "list"}.
[[nodiscard]] json::Value list_object(std::vector<json::Value> objects);

}  // namespace morlith::vector_stores
