/*
 * Inlines uploaded files that a request's input references. resolve_request_files walks each input
 * item with resolve_within, a depth-first traversal on an explicit stack, which passes every
 * object to resolve_reference to rewrite. One room counter, starting at the caller's bound, is
 * passed by reference through all of them, so each rewrite shrinks what later ones may use.
 */
#include "files/file_refs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "json/value.hpp"

namespace morlith::files {
namespace {

bool has_string(const json::Value& object, const char* key, std::string_view want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Every error built here carries param "file_id" and status 400.
FileError bad_file(std::string message, const char* code) {
  return FileError{std::move(message), "file_id", code, 400};
}

// Rewrites `object` when it is a reference, taking what it writes from
// `room`; leaves it alone otherwise.
std::expected<void, FileError> resolve_reference(const FileStore& store, json::Value& object, std::size_t& room,
                                                 std::size_t limit) {
  // An object whose type is neither input_file nor input_image, or whose file_id is missing or not
  // a string, is returned unchanged and uses no room.
  const bool is_file = has_string(object, "type", "input_file");
  if (!is_file && !has_string(object, "type", "input_image")) return {};
  auto id_member = object.find("file_id");
  if (id_member == object.end() || !id_member->is_string()) return {};
  const std::string id = id_member->get<std::string>();
  std::optional<StoredFile> file = store.get(id);
  if (!file) return std::unexpected(file_not_found(id));
  if (is_file) {
    if (!is_text_file(*file)) return std::unexpected(bad_file(fmt::format("{} is not a text file", id), "invalid_file_type"));
    if (!is_valid_utf8(file->content())) {
      return std::unexpected(bad_file(fmt::format("{} is not valid UTF-8 text", id), "invalid_file_encoding"));
    }
    std::string text = fmt::format("File {} ({}) content:\n", file->filename, file->id);
    // Checked in two steps so no sum can overflow: the content alone must fit, then the prefix
    // text must fit in what is left; room 100 with 90 content bytes and a 20-byte prefix fails.
    if (file->content().size() > room || text.size() > room - file->content().size()) {
      return std::unexpected(file_too_large(id, limit));
    }
    // Room is consumed only once the rewrite can no longer fail.
    room -= text.size() + file->content().size();
    text.append(file->content());
    object["type"] = "input_text";
    object["text"] = std::move(text);
    return {};
  }
  if (!file->content_type.starts_with("image/")) {
    return std::unexpected(bad_file(fmt::format("{} is not an image file", id), "invalid_file_type"));
  }
  std::string url = fmt::format("data:{};base64,", file->content_type);
  // Base64 length rounded up to whole groups of four: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  const std::size_t encoded = (file->content().size() + 2) / 3 * 4;
  if (encoded > room || url.size() > room - encoded) return std::unexpected(file_too_large(id, limit));
  room -= url.size() + encoded;
  url += base64_encode(file->content());
  object["image_url"] = std::move(url);
  return {};
}

std::expected<void, FileError> resolve_within(const FileStore& store, json::Value& value, std::size_t& room,
                                              std::size_t limit) {
  // Depth first, children in order, without recursion.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      // The object is rewritten before its members are pushed, so the members visited are the
      // rewritten ones.
      if (auto ok = resolve_reference(store, *v, room, limit); !ok) return ok;
      const std::size_t first = pending.size();
      for (auto& [key, member] : v->items()) pending.push_back(&member);
      // Children are pushed in order and then reversed so the stack pops the first child first,
      // keeping visits in document order.
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    } else if (v->is_array()) {
      const std::size_t first = pending.size();
      for (json::Value& element : *v) pending.push_back(&element);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
  }
  return {};
}

}  // namespace

FileError file_too_large(std::string_view id, std::size_t limit) {
  return bad_file(fmt::format("{} would take the files inlined into this request past {} bytes", id, limit),
                  "file_too_large");
}

std::expected<void, FileError> resolve_request_files(const FileStore& store, ResponsesRequest& request,
                                                     std::size_t max_inlined) {
  // Plain text input holds no references and uses no room.
  if (request.input.is_text()) return {};
  std::size_t room = max_inlined;
  for (json::Value& item : request.input.items()) {
    if (auto ok = resolve_within(store, item, room, max_inlined); !ok) return ok;
  }
  return {};
}

}  // namespace morlith::files
