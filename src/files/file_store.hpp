// File: files/file_store.hpp
//
// FileStore: the files that clients upload, held in memory and mirrored in
// the data directory so that they survive a restart. Each file is two files
// under "<data dir>/files": "<id>.bin" with the content and "<id>.json" with
// the attributes (StoredFileMetadata), both replaced atomically.
//
// Example:
//   auto store = FileStore::with_data_dir(data_dir);          // Result<...>
//   auto object = (*store)->insert("notes.md", "assistants", "text/markdown", "hi", now);
//   std::string id = (*object)["id"];                          // "file_<32 hex>"
//   std::optional<StoredFile> f = (*store)->get(id);           // f->content() == "hi"
//   json::Value list = (*store)->list();                       // newest first
//   (void)(*store)->remove(id);                                // the deletion object
//
// Other modules build on it through ids and records: get() hands out a
// StoredFile whose content is shared, never copied; snapshot() lists every
// record (for indexes built over all files); generation() changes with every
// insert and remove, so a cache built from a snapshot can tell that it is
// stale (read generation(), take the snapshot, build; the cache is current
// while generation() still returns the value read first).
//
// Thread safety: every member function may be called from any thread at any
// time; records never change once stored. insert(), remove() and
// with_data_dir() do file I/O: call them on the blocking pool, not on a lane.
// See files/file_refs.hpp for turning file references in requests into
// content.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sharded_map.hpp"
#include "files/file_error.hpp"
#include "json/value.hpp"

namespace morlith::files {

// One uploaded file. Never changes once stored.
struct StoredFile {
  std::string id;            // "file_" + 32 lower-case hex digits
  std::string filename;      // as given at upload
  std::string purpose;       // as given at upload
  std::shared_ptr<const std::string> bytes;  // the content; never null
  std::string content_type;  // as given at upload
  std::uint64_t created_at = 0;  // seconds since the Unix epoch

  [[nodiscard]] std::string_view content() const noexcept { return *bytes; }

  // to_object()
  //
  // The file object: {"bytes": <content length>, "content_type",
  // "created_at", "filename", "id", "object": "file", "purpose", "status":
  // "processed" (a file is kept whole once uploaded)}.
  [[nodiscard]] json::Value to_object() const;
};

// The attributes of a file as its "<id>.json" holds them.
struct StoredFileMetadata {
  std::string id;
  std::string filename;
  std::string purpose;
  std::string content_type;
  std::uint64_t created_at = 0;

  // to_json()
  //
  // The five keys in this order, one per line, indented by two spaces, no
  // final line break:
  //   {\n  "id": "file_1",\n  "filename": "a.txt",\n ... \n  "created_at": 5\n}
  [[nodiscard]] std::string to_json() const;

  // parse()
  //
  // Reads a metadata text: an object with all five keys (unknown keys are
  // ignored) or an array of the five values in order. Fails with the JSON
  // reader's error text ("missing field `purpose` at line 4 column 1", ...).
  [[nodiscard]] static std::expected<StoredFileMetadata, std::string> parse(std::string_view text);

  bool operator==(const StoredFileMetadata&) const = default;
};

// The content of a file and its media type.
struct FileContent {
  std::shared_ptr<const std::string> bytes;  // never null
  std::string content_type;
};

// is_text_file()
//
// True when the content type begins with "text/" or is exactly
// "application/json", "application/javascript" or "application/xml", or
// else when the file name ends with ".md", ".txt", ".rs", ".json" or
// ".toml" (all byte for byte, case-sensitive).
[[nodiscard]] bool is_text_file(const StoredFile& file) noexcept;

// is_plain_file_id()
//
// True when `id` can name files in the files directory: one non-empty path
// component without '/', '\\' or NUL that is not "." or "..".
[[nodiscard]] bool is_plain_file_id(std::string_view id) noexcept;

// is_made_file_id()
//
// True when `id` has the form of the ids insert() makes: "file_" and 32
// lower-case hexadecimal digits. At start, with_data_dir() removes the
// regular "<id>.bin" of such an id that no metadata names.
[[nodiscard]] bool is_made_file_id(std::string_view id) noexcept;

// sort_newest_first()
//
// Stable sort of JSON objects by "created_at", largest first; objects
// whose "created_at" is not a non-negative integer (missing, null, a
// string, negative, fractional) go last, in their previous order.
void sort_newest_first(std::vector<json::Value>& objects);

class FileStore {
 public:
  // with_data_dir()
  //
  // Creates "<data_dir>/files" (with missing parents) and loads every
  // "<id>.json" there with its "<id>.bin". Entries that cannot be read or
  // parsed (a FIFO or a directory among them), whose ".bin" is missing or
  // whose id is not a plain file name are skipped with a warning; the others
  // load all the same. First removes the temporary files that unfinished
  // writes of this store left (named after the ids it makes), with one
  // INFO line; after loading, removes the "<id>.bin" files of its ids that
  // no metadata entry names (not even one that fails to load): uploads cut
  // short before they were acknowledged, or deletions cut short, with one
  // more INFO line. Other ".bin" files stay. Fails with the system's error
  // text ("... (os error N)") when the directory cannot be created or
  // listed. Blocking.
  [[nodiscard]] static Result<std::shared_ptr<FileStore>> with_data_dir(const std::filesystem::path& data_dir);

  explicit FileStore(std::filesystem::path files_dir);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // insert()
  //
  // Stores a new file under a fresh id: writes "<id>.bin", then
  // "<id>.json", then adds the record. Returns its file object. Fails with
  // empty_file() for empty content (nothing written) or persistence_error()
  // when a write fails (nothing stored, and what it wrote removed).
  // Blocking.
  [[nodiscard]] std::expected<json::Value, FileError> insert(std::string filename, std::string purpose,
                                                             std::string content_type, std::string bytes,
                                                             std::uint64_t created_at);

  // get()
  //
  // The record of `id` (its content shared, not copied), or nothing.
  [[nodiscard]] std::optional<StoredFile> get(std::string_view id) const;

  // get_object(), get_content()
  //
  // The file object, or the content and content type, of `id`; or
  // file_not_found(id).
  [[nodiscard]] std::expected<json::Value, FileError> get_object(std::string_view id) const;
  [[nodiscard]] std::expected<FileContent, FileError> get_content(std::string_view id) const;

  // list()
  //
  // {"data": [file objects, newest first], "has_more": false, "object": "list"}.
  [[nodiscard]] json::Value list() const;

  // snapshot()
  //
  // Every record, in no particular order.
  [[nodiscard]] std::vector<StoredFile> snapshot() const;

  // remove()
  //
  // Removes `id` from the store, then its "<id>.json" and "<id>.bin" from
  // disk (a failure there is logged, never returned). Returns {"deleted":
  // true, "id", "object": "file.deleted"}, or file_not_found(id). Blocking.
  [[nodiscard]] std::expected<json::Value, FileError> remove(std::string_view id);

  // generation()
  //
  // A counter that every insert() and remove() raises after changing the
  // store.
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  [[nodiscard]] const std::filesystem::path& files_dir() const noexcept { return files_dir_; }

 private:
  // Loads every ".json" entry; returns the ids that metadata entries name
  // (their stems, and the ids they hold when they parse), or nothing when
  // the listing broke off.
  std::optional<std::set<std::string>> load();
  // Loads one ".json" entry and its content, or warns and passes it over;
  // adds the id it holds to `named` once it parses.
  void load_entry(const std::filesystem::path& path, std::set<std::string>& named);
  // Removes the regular "<id>.bin" files under ids this store makes that
  // `named` lacks; returns how many.
  std::size_t remove_unacknowledged_content(const std::set<std::string>& named) const;
  void remove_persisted_file(const std::filesystem::path& path) const;

  ShardedMap<std::string, StoredFile> files_;
  std::filesystem::path files_dir_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace morlith::files
