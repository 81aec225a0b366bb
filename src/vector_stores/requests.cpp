/*
 * Decodes the bodies of the three create requests. decode_body() drives json::decode_record over
 * the text and calls a per-field lambda with each field's index. On failure, FieldPath builds the
 * path to the bad value from the inside out and puts it before the reader's error text. A body may
 * be a JSON object or an array, and the first character decides how the failing field is named.
 */
#include "vector_stores/requests.hpp"

#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace morlith::vector_stores {
namespace {

// The path to the value that failed, built from the inside out: "[1]",
// then "file_ids[1]".
class FieldPath {
 public:
  void prepend(std::string segment) {
    // A "." joins two names but is left out before an index. "[1]" then "file_ids" gives
    // "file_ids[1]", while "x" then "a" gives "a.x".
    if (!path_.empty() && path_.front() != '[') segment += '.';
    path_.insert(0, segment);
  }
  [[nodiscard]] std::string message(const json::Reader& r) const {
    std::string text = r.error().to_string();
    // With no path, the reader's text is returned unchanged.
    return path_.empty() ? text : path_ + ": " + text;
  }

 private:
  std::string path_;
};

bool read_string_list(json::Reader& r, std::vector<std::string>& out, FieldPath& path) {
  // The list is cleared first, so reading never appends to earlier contents.
  out.clear();
  if (!r.enter_array("a sequence")) return false;
  for (std::size_t i = 0;; ++i) {
    bool more;
    if (!r.array_next(more)) return false;
    if (!more) return true;
    if (!r.read_string(out.emplace_back())) {
      // Only a failed element read adds its index: a non-string third element adds "[2]".
      path.prepend("[" + std::to_string(i) + "]");
      return false;
    }
  }
}

// Decodes one record of `shape` from the whole of `text`, naming the field
// whose value failed.
template <class F>
std::expected<void, std::string> decode_body(std::string_view text, const json::RecordShape& shape, F&& field) {
  json::Reader r(text);
  FieldPath path;
  // The first character is checked before decoding starts. An array body names a failing field by
  // its position, such as "[1]", and an object body names it by field name.
  const bool positional = r.peek() == '[';
  const bool ok = json::decode_record(r, shape, [&](std::size_t i) {
    if (field(r, i, path)) return true;
    path.prepend(positional ? "[" + std::to_string(i) + "]" : std::string(shape.fields[i]));
    return false;
  });
  // Even after the record decodes, a failing finish() gives an error, with the message taken from
  // the same reader.
  if (!ok || !r.finish()) return std::unexpected(path.message(r));
  return {};
}

// The field order must match the case indexes in CreateVectorStoreRequest::decode(): 0 is name, 1
// is file_ids and 2 is metadata.
constexpr std::string_view kCreateStoreFields[] = {"name", "file_ids", "metadata"};
constexpr json::RecordShape kCreateStoreShape{"CreateVectorStoreRequest", kCreateStoreFields, 0, 0};
constexpr std::string_view kFileFields[] = {"file_id"};
constexpr json::RecordShape kFileShape{"CreateVectorStoreFileRequest", kFileFields, 1, 0b1};
constexpr std::string_view kCreateBatchFields[] = {"file_ids"};
constexpr json::RecordShape kCreateBatchShape{"CreateVectorStoreFileBatchRequest", kCreateBatchFields, 0, 0};

}  // namespace

std::expected<CreateVectorStoreRequest, std::string> CreateVectorStoreRequest::decode(std::string_view text) {
  CreateVectorStoreRequest req;
  auto ok = decode_body(text, kCreateStoreShape, [&](json::Reader& r, std::size_t i, FieldPath& path) {
    switch (i) {
      case 0: return json::read_optional(r, req.name, [&](std::string& s) { return r.read_string(s); });
      case 1: return read_string_list(r, req.file_ids, path);
      // The default branch is index 2, metadata, which is read as any JSON value.
      default: return json::read_optional(r, req.metadata, [&](json::Value& v) { return r.read_value(v); });
    }
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return req;
}

std::expected<CreateVectorStoreFileRequest, std::string> CreateVectorStoreFileRequest::decode(std::string_view text) {
  CreateVectorStoreFileRequest req;
  auto ok = decode_body(text, kFileShape,
                        [&](json::Reader& r, std::size_t, FieldPath&) { return r.read_string(req.file_id); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return req;
}

std::expected<CreateVectorStoreFileBatchRequest, std::string> CreateVectorStoreFileBatchRequest::decode(
    std::string_view text) {
  CreateVectorStoreFileBatchRequest req;
  auto ok = decode_body(text, kCreateBatchShape,
                        [&](json::Reader& r, std::size_t, FieldPath& path) { return read_string_list(r, req.file_ids, path); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return req;
}

}  // namespace morlith::vector_stores
