/*
 * Keeps uploaded files in memory and mirrors each one as an id.bin content file and an id.json
 * metadata file under data_dir/files. with_data_dir creates the directory, clears leftover
 * temporary files, loads every metadata entry with its content through load and load_entry, then
 * deletes content files that no metadata named. insert writes the content, then the metadata,
 * before adding to the map; remove drops the map entry, then the metadata, then the content. Both
 * bump generation_ only after the map changes.
 */
#include "files/file_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/atomic_file.hpp"
#include "common/ids.hpp"
#include "common/read_file.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"

namespace morlith::files {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() {
  static spdlog::logger& l = morlith::log::get("morlith::files");
  return l;
}

// This field order is the index order read by parse's switch, with created_at last as its default
// case.
constexpr std::string_view kMetadataFields[] = {"id", "filename", "purpose", "content_type", "created_at"};
constexpr json::RecordShape kMetadataShape{"StoredFileMetadata", kMetadataFields, 5, 0b11111};

// The innermost text of an error: the system's own words.
std::string os_text(const Error& e) { return e.causes().empty() ? e.message() : e.causes().back(); }

// The newest-first key of a JSON object.
std::optional<std::uint64_t> created_key(const json::Value& object) {
  // Objects without a non-negative integer created_at get no key; unsigned values are taken as
  // they are, signed ones only when not below zero.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("created_at");
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// bytes is the content length, not the content; status is always "processed", and the keys are
// listed in sorted order.
json::Value StoredFile::to_object() const {
  return {{"bytes", static_cast<std::uint64_t>(bytes->size())},
          {"content_type", content_type},
          {"created_at", created_at},
          {"filename", filename},
          {"id", id},
          {"object", "file"},
          {"purpose", purpose},
          {"status", "processed"}};
}

std::string StoredFileMetadata::to_json() const {
  // Written by hand in a fixed field order, one field per line, with each string escaped by
  // append_string and created_at written as a bare number.
  std::string out = "{\n  \"id\": ";
  json::append_string(out, id);
  out += ",\n  \"filename\": ";
  json::append_string(out, filename);
  out += ",\n  \"purpose\": ";
  json::append_string(out, purpose);
  out += ",\n  \"content_type\": ";
  json::append_string(out, content_type);
  out += ",\n  \"created_at\": ";
  out += std::to_string(created_at);
  out += "\n}";
  return out;
}

std::expected<StoredFileMetadata, std::string> StoredFileMetadata::parse(std::string_view text) {
  json::Reader r(text);
  StoredFileMetadata m;
  const bool ok = json::decode_record(r, kMetadataShape, [&](std::size_t i) {
    switch (i) {
      case 0: return r.read_string(m.id);
      case 1: return r.read_string(m.filename);
      case 2: return r.read_string(m.purpose);
      case 3: return r.read_string(m.content_type);
      default: return r.read_u64(m.created_at);
    }
  });
  // A failed record decode or a failed finish both yield the reader's error as text.
  if (!ok || !r.finish()) return std::unexpected(r.error().to_string());
  return m;
}

bool is_text_file(const StoredFile& file) noexcept {
  const std::string_view type = file.content_type;
  if (type.starts_with("text/") || type == "application/json" || type == "application/javascript" ||
      type == "application/xml") {
    return true;
  }
  const std::string_view name = file.filename;
  // Matched on the filename suffix only and case-sensitively, so "notes.MD" with an unlisted
  // content type is not text.
  for (std::string_view ext : {".md", ".txt", ".rs", ".json", ".toml"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

bool is_made_file_id(std::string_view id) noexcept {
  constexpr std::string_view kPrefix = "file_";
  // Only "file_" followed by exactly 32 lowercase hex digits passes; uppercase digits or any other
  // length fail.
  if (id.size() != kPrefix.size() + 32 || !id.starts_with(kPrefix)) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_plain_file_id(std::string_view id) noexcept {
  // An id that is ".", "..", or holds a slash, backslash or NUL is refused because it would not
  // name a file directly inside the store directory; the separator view has explicit length 3 so
  // the NUL is part of it.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void sort_newest_first(std::vector<json::Value>& objects) {
  std::stable_sort(objects.begin(), objects.end(), [](const json::Value& a, const json::Value& b) {
    const auto ka = created_key(a);
    const auto kb = created_key(b);
    // Objects without a key sort after all keyed ones, and stable_sort keeps the original order
    // among ties; keys 5, none, 9 come out as 9, 5, none.
    if (!kb) return ka.has_value();
    return ka && *ka > *kb;
  });
}

FileStore::FileStore(fs::path files_dir) : files_dir_(std::move(files_dir)) {}

Result<std::shared_ptr<FileStore>> FileStore::with_data_dir(const fs::path& data_dir) {
  auto store = std::make_shared<FileStore>(data_dir / "files");
  std::error_code ec;
  fs::create_directories(store->files_dir_, ec);
  // Either directory failure returns the OS error text before any file is touched.
  if (ec) return std::unexpected(Error(os_error_text(ec.value())));
  // Listing the directory fails early here rather than halfway through.
  fs::directory_iterator probe(store->files_dir_, ec);
  if (ec) return std::unexpected(Error(os_error_text(ec.value())));
  // The temporary files of uploads cut short (the process killed mid-write)
  // are named after the ids this store makes; nothing else is touched.
  if (const std::size_t removed = remove_temp_siblings(store->files_dir_, is_made_file_id)) {
    log().info("removed {} leftover temporary file(s) of unfinished writes from {}", removed,
               store->files_dir_.string());
  }
  // Unacknowledged content is deleted only when load listed the whole directory; after a listing
  // error the named set may be incomplete, so nothing is removed.
  if (const std::optional<std::set<std::string>> named = store->load()) {
    if (const std::size_t removed = store->remove_unacknowledged_content(*named)) {
      log().info("removed {} content file(s) of uploads that were never acknowledged from {}", removed,
                 store->files_dir_.string());
    }
  }
  return store;
}

std::optional<std::set<std::string>> FileStore::load() {
  std::set<std::string> named;
  std::error_code ec;
  fs::directory_iterator it(files_dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // Only .json entries are metadata; content is read by load_entry from the id each one names.
    if (path.extension() != ".json") continue;
    // A metadata entry names the content file of its own stem, whether it
    // loads or not.
    named.insert(path.stem().string());
    // One entry that cannot be loaded, whatever the reason, is passed over.
    try {
      load_entry(path, named);
    } catch (const std::exception& e) {
      log().warn("failed to load persisted file {}: {}", path.string(), e.what());
    }
  }
  // A listing error ends the loop early, so entries after it are not loaded.
  if (ec) {
    log().warn("failed to read persisted file entry: {}", os_error_text(ec.value()));
    return std::nullopt;
  }
  return named;
}

std::size_t FileStore::remove_unacknowledged_content(const std::set<std::string>& named) const {
  // insert() writes the content, then the metadata, and acknowledges only
  // once both are in place; remove() takes the metadata away first. So a
  // content file under an id of ours that no metadata names was never
  // acknowledged, or was being deleted: nobody is owed its bytes.
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(files_dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".bin") continue;
    const std::string id = path.stem().string();
    // Files whose stem is not an id this store makes are never deleted, whatever their name.
    if (!is_made_file_id(id) || named.contains(id)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so the is_symlink check also keeps a link to a regular file
    // from being unlinked.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    // A failed unlink is neither counted nor logged.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

void FileStore::load_entry(const fs::path& path, std::set<std::string>& named) {
  auto text = read_regular_file(path);
  if (!text) {
    log().warn("failed to load persisted file {}: {}", path.string(), text.error().message());
    return;
  }
  auto meta = StoredFileMetadata::parse(*text);
  if (!meta) {
    log().warn("failed to load persisted file {}: {}", path.string(), meta.error());
    return;
  }
  // The parsed id is added to named even when it differs from the stem or is refused below, so the
  // content file it names survives the start-up sweep.
  named.insert(meta->id);
  // The id names the content file: it must not reach outside the directory.
  if (!is_plain_file_id(meta->id)) {
    log().warn("failed to load persisted file {}: file id `{}` is not a plain file name", path.string(),
               meta->id);
    return;
  }
  // Metadata whose content file is missing or unreadable is logged and skipped, and both files
  // stay on disk.
  auto bytes = read_regular_file(files_dir_ / (meta->id + ".bin"));
  if (!bytes) {
    log().warn("failed to load persisted file {}: {}", path.string(), bytes.error().message());
    return;
  }
  StoredFile file{.id = meta->id,
                  .filename = std::move(meta->filename),
                  .purpose = std::move(meta->purpose),
                  .bytes = std::make_shared<const std::string>(std::move(*bytes)),
                  .content_type = std::move(meta->content_type),
                  .created_at = meta->created_at};
  // When two metadata files carry the same id, the one listed later replaces the earlier.
  files_.insert_or_assign(std::move(meta->id), std::move(file));
}

std::expected<json::Value, FileError> FileStore::insert(std::string filename, std::string purpose,
                                                        std::string content_type, std::string bytes,
                                                        std::uint64_t created_at) {
  // An empty upload fails before an id is made or anything is written.
  if (bytes.empty()) return std::unexpected(empty_file());
  StoredFile file{.id = new_id("file_"),
                  .filename = std::move(filename),
                  .purpose = std::move(purpose),
                  .bytes = std::make_shared<const std::string>(std::move(bytes)),
                  .content_type = std::move(content_type),
                  .created_at = created_at};
  // The response object is built while file is still whole, before it is moved into the map.
  json::Value object = file.to_object();

  std::error_code ec;
  fs::create_directories(files_dir_, ec);
  if (ec) return std::unexpected(persistence_error(os_error_text(ec.value())));
  // The content goes first and the metadata second, and the upload is
  // acknowledged only after both: start-up removes a content file that no
  // metadata names as one that was never acknowledged. A write that fails
  // after its rename (syncing the directory) has put its file in place:
  // what a failed upload wrote is removed, so that it does not come back at
  // the next start.
  const fs::path content_path = files_dir_ / (file.id + ".bin");
  const fs::path metadata_path = files_dir_ / (file.id + ".json");
  if (auto written = write_file_atomic(content_path, file.content()); !written) {
    remove_persisted_file(content_path);
    return std::unexpected(persistence_error(os_text(written.error())));
  }
  const StoredFileMetadata meta{file.id, file.filename, file.purpose, file.content_type, file.created_at};
  if (auto written = write_file_atomic(metadata_path, meta.to_json()); !written) {
    remove_persisted_file(metadata_path);
    remove_persisted_file(content_path);
    return std::unexpected(persistence_error(os_text(written.error())));
  }
  std::string id = file.id;
  files_.insert_or_assign(std::move(id), std::move(file));
  // generation_ changes only after the map does, never for a failed insert.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return object;
}

std::optional<StoredFile> FileStore::get(std::string_view id) const { return files_.get(std::string(id)); }

std::expected<json::Value, FileError> FileStore::get_object(std::string_view id) const {
  // with builds the object from the entry inside the lookup, so only the object leaves the map.
  auto object = files_.with(std::string(id), [](const StoredFile& f) { return f.to_object(); });
  if (!object) return std::unexpected(file_not_found(id));
  return std::move(*object);
}

std::expected<FileContent, FileError> FileStore::get_content(std::string_view id) const {
  auto content =
      files_.with(std::string(id), [](const StoredFile& f) { return FileContent{f.bytes, f.content_type}; });
  if (!content) return std::unexpected(file_not_found(id));
  return std::move(*content);
}

json::Value FileStore::list() const {
  std::vector<json::Value> objects;
  for (const auto& [id, file] : files_.snapshot()) objects.push_back(file.to_object());
  sort_newest_first(objects);
  json::Value data = json::Value::array();
  for (json::Value& o : objects) data.push_back(std::move(o));
  // has_more is always false because the whole listing is returned in one answer.
  return {{"data", std::move(data)}, {"has_more", false}, {"object", "list"}};
}

std::vector<StoredFile> FileStore::snapshot() const {
  std::vector<StoredFile> out;
  for (auto& [id, file] : files_.snapshot()) out.push_back(std::move(file));
  return out;
}

std::expected<json::Value, FileError> FileStore::remove(std::string_view id) {
  // The map entry goes first, so the file is unreachable even if deleting the files below fails;
  // metadata is deleted before content, the order the start-up sweep relies on.
  auto removed = files_.erase(std::string(id));
  if (!removed) return std::unexpected(file_not_found(id));
  generation_.fetch_add(1, std::memory_order_acq_rel);
  remove_persisted_file(files_dir_ / (removed->id + ".json"));
  remove_persisted_file(files_dir_ / (removed->id + ".bin"));
  return json::Value{{"deleted", true}, {"id", removed->id}, {"object", "file.deleted"}};
}

void FileStore::remove_persisted_file(const fs::path& path) const {
  std::error_code ec;
  fs::remove(path, ec);
  // A path that is already gone is not reported.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log().warn("failed to remove persisted file {}: {}", path.string(), os_error_text(ec.value()));
  }
}

}  // namespace morlith::files
