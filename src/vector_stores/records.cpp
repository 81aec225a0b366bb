/*
 * Turns the stored vector-store and file-batch records into the JSON objects the API returns, and
 * writes and reads the registry snapshot that holds them. to_json() writes the snapshot through
 * PrettyWriter, which tracks only the nesting depth and whether the open container has an item
 * yet, so its open, key, value and close calls must nest in order. parse() reads the members back
 * with json::Reader, where decode_record hands each field's index to a switch that reads it into
 * the matching member, and read_list fills the two lists element by element.
 */
#include "vector_stores/records.hpp"

#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace morlith::vector_stores {
namespace {

// Only completed, cancelled and total vary; failed and in_progress are always written as 0.
json::Value file_counts(std::uint64_t completed, std::uint64_t cancelled, std::uint64_t total) {
  return {{"cancelled", cancelled}, {"completed", completed}, {"failed", 0}, {"in_progress", 0}, {"total", total}};
}

// The pretty snapshot form, written member by member in declared order.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  // first_ is set so that the first item of the new container gets no leading comma.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    // An empty container closes on its own line as "{}" or "[]"; after any item the bracket goes
    // on a new line at the outer depth, so open('{'), key("a"), u64(1), close('}') gives "{", a
    // line "  \"a\": 1" and a line "}".
    if (!first_) newline();
    out_ += bracket;
    // The closed container is itself an item of its parent, so the parent's next item needs a
    // comma.
    first_ = false;
  }
  // Starts the next element of the open container.
  void item() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void key(std::string_view k) {
    item();
    json::append_string(out_, k);
    out_ += ": ";
  }
  void string(std::string_view s) { json::append_string(out_, s); }
  void u64(std::uint64_t v) { out_ += std::to_string(v); }
  void strings(const std::vector<std::string>& list) {
    array(list, [&](const std::string& s) { string(s); });
  }
  // An array of records, each an object whose members `fields` writes.
  template <class T, class F>
  void records(const std::vector<T>& list, F fields) {
    array(list, [&](const T& record) {
      open('{');
      fields(record);
      close('}');
    });
  }
  // An untyped value, nested at the current depth.
  void value(const json::Value& v) {
    // The pretty text starts at column zero; the added spaces shift each following line to the
    // depth of the member holding it, six spaces for a store's metadata.
    const std::string text = json::to_string_pretty(v);
    for (char c : text) {
      out_ += c;
      // Strings never hold a raw line break, so every one starts a line.
      if (c == '\n') out_.append(2 * depth_, ' ');
    }
  }

 private:
  template <class T, class F>
  void array(const std::vector<T>& list, F element) {
    if (list.empty()) {
      out_ += "[]";
      return;
    }
    open('[');
    for (const T& e : list) {
      item();
      element(e);
    }
    close(']');
  }

  void newline() {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

constexpr std::string_view kSnapshotFields[] = {"schema_version", "stores", "batches"};
constexpr json::RecordShape kSnapshotShape{"RegistrySnapshot", kSnapshotFields, 3, 0b110};
constexpr std::string_view kStoreFields[] = {"id", "name", "created_at", "file_ids", "metadata"};
constexpr json::RecordShape kStoreShape{"StoredVectorStore", kStoreFields, 5, 0b11111};
constexpr std::string_view kBatchFields[] = {"id", "vector_store_id", "created_at", "file_ids", "status"};
constexpr json::RecordShape kBatchShape{"StoredFileBatch", kBatchFields, 5, 0b11111};

bool read_store(json::Reader& r, StoredVectorStore& s) {
  return json::decode_record(r, kStoreShape, [&](std::size_t i) {
    // The indices follow kStoreFields, so the default branch is index 4, metadata.
    switch (i) {
      case 0: return r.read_string(s.id);
      case 1: return r.read_string(s.name);
      case 2: return r.read_u64(s.created_at);
      case 3: return r.read_strings(s.file_ids);
      default: return r.read_value(s.metadata);
    }
  });
}

bool read_batch(json::Reader& r, StoredFileBatch& b) {
  return json::decode_record(r, kBatchShape, [&](std::size_t i) {
    // The indices follow kBatchFields, so the default branch is index 4, status.
    switch (i) {
      case 0: return r.read_string(b.id);
      case 1: return r.read_string(b.vector_store_id);
      case 2: return r.read_u64(b.created_at);
      case 3: return r.read_strings(b.file_ids);
      default: return r.read_string(b.status);
    }
  });
}

template <class T, class F>
bool read_list(json::Reader& r, std::vector<T>& out, F read_one) {
  // The list is cleared so it holds just this array's elements; a failed element stays in `out`
  // partly read, but the whole parse then fails.
  out.clear();
  if (!r.enter_array("a sequence")) return false;
  for (;;) {
    bool more;
    if (!r.array_next(more)) return false;
    if (!more) return true;
    if (!read_one(r, out.emplace_back())) return false;
  }
}

}  // namespace

json::Value StoredVectorStore::to_object() const {
  // Every file of a store counts as completed, and last_active_at repeats created_at.
  const std::uint64_t n = file_ids.size();
  return {{"created_at", created_at},
          {"file_counts", file_counts(n, 0, n)},
          {"id", id},
          {"last_active_at", created_at},
          {"metadata", metadata},
          {"name", name},
          {"object", "vector_store"},
          {"status", "completed"},
          {"usage_bytes", 0}};
}

json::Value StoredFileBatch::to_object() const {
  const std::uint64_t n = file_ids.size();
  // Example: 3 files with status "cancelled" give completed 0, cancelled 3, total 3; a status
  // other than "completed" or "cancelled" gives 0 and 0 with total 3.
  return {{"created_at", created_at},
          {"file_counts", file_counts(status == "completed" ? n : 0, status == "cancelled" ? n : 0, n)},
          {"id", id},
          {"object", "vector_store.file_batch"},
          {"status", status},
          {"vector_store_id", vector_store_id}};
}

std::string RegistrySnapshot::to_json() const {
  std::string out;
  PrettyWriter w(out);
  w.open('{');
  w.key("schema_version");
  w.u64(schema_version);
  w.key("stores");
  w.records(stores, [&](const StoredVectorStore& s) {
    w.key("id");
    w.string(s.id);
    w.key("name");
    w.string(s.name);
    w.key("created_at");
    w.u64(s.created_at);
    w.key("file_ids");
    w.strings(s.file_ids);
    w.key("metadata");
    // metadata is the one untyped member, re-indented by value() to sit under its store.
    w.value(s.metadata);
  });
  w.key("batches");
  w.records(batches, [&](const StoredFileBatch& b) {
    w.key("id");
    w.string(b.id);
    w.key("vector_store_id");
    w.string(b.vector_store_id);
    w.key("created_at");
    w.u64(b.created_at);
    w.key("file_ids");
    w.strings(b.file_ids);
    w.key("status");
    w.string(b.status);
  });
  w.close('}');
  return out;
}

std::expected<RegistrySnapshot, std::string> RegistrySnapshot::parse(std::string_view text) {
  // A store's metadata was accepted at the request's depth limit; here it
  // sits three levels deeper (the snapshot, its list of stores, the store).
  json::Reader r(text, json::kMaxDepth + 3);
  RegistrySnapshot snap;
  // schema_version stays 0 unless the text sets it.
  snap.schema_version = 0;
  const bool ok = json::decode_record(r, kSnapshotShape, [&](std::size_t i) {
    switch (i) {
      case 0: return r.read_u32(snap.schema_version);
      case 1: return read_list(r, snap.stores, read_store);
      default: return read_list(r, snap.batches, read_batch);
    }
  });
  // A failed record and a failed finish() both return the reader's error text.
  if (!ok || !r.finish()) return std::unexpected(r.error().to_string());
  return snap;
}

// Each file of a store is reported as completed, with no error and zero usage.
json::Value vector_store_file_object(std::string_view store_id, std::string_view file_id, std::uint64_t created_at) {
  return {{"created_at", created_at},
          {"id", file_id},
          {"last_error", nullptr},
          {"object", "vector_store.file"},
          {"status", "completed"},
          {"usage_bytes", 0},
          {"vector_store_id", store_id}};
}

json::Value list_object(std::vector<json::Value> objects) {
  json::Value data = json::Value::array();
  for (json::Value& o : objects) data.push_back(std::move(o));
  // has_more is always false: the list carries every object given, in the order given.
  return {{"data", std::move(data)}, {"has_more", false}, {"object", "list"}};
}

}  // namespace morlith::vector_stores
