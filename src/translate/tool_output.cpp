/*
 * Turns tool outputs and message content into the text and parts that a Chat Completions request
 * carries. tool_output_text() collects pieces from an item's known members through
 * collect_tool_output_value() and collect_object(). Each data image URL or MCP image block is
 * replaced by a placeholder naming its media type and payload size, so image bytes go into a tool
 * message only when nested in scalars that are not recognised. tool_message() wraps that text.
 * build_content_parts() and split_data_url_text() work on message content, turning inline data
 * image URLs into image parts.
 */
#include "translate/tool_output.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"

namespace morlith::translate {
namespace {

using json::Value;

constexpr std::string_view kDataImage = "data:image/";

// UTF-8 encodings of the non-ASCII characters with the White_Space property.
// Each starts with a lead byte, so a match can never begin inside another
// character.
Value text_part(std::string_view text) {
  Value part = Value::object();
  part["type"] = "text";
  part["text"] = std::string(text);
  return part;
}

// The Chat Completions image part: {"type":"image_url","image_url":{"url":url}}.
Value image_part(std::string_view url) {
  Value part = Value::object();
  part["type"] = "image_url";
  part["image_url"] = Value::object();
  part["image_url"]["url"] = std::string(url);
  return part;
}

using json::string_member;

bool has_type(const Value& part, std::string_view type) {
  const std::string* t = string_member(part, "type");
  return t != nullptr && *t == type;
}

// An MCP image block, {"type": "image", "data": <base64>, "mimeType": ...}:
// the placeholder its data URL would get. Nothing for any other value.
std::optional<std::string> image_block_placeholder(const Value& value) {
  if (!value.is_object() || !has_type(value, "image")) return std::nullopt;
  const std::string* data = string_member(value, "data");
  if (data == nullptr) return std::nullopt;
  const std::string* media_type = string_member(value, "mimeType");
  if (media_type == nullptr) return std::string("[image omitted]");
  // Example: {"type":"image","data":<1000 base64 chars>,"mimeType":"image/png"} gives "[image
  // omitted: image/png base64 1000B]". The size counts the base64 text, not the decoded bytes.
  return fmt::format("[image omitted: {} base64 {}B]", *media_type, data->size());
}

bool is_image(const Value& value) {
  if (value.is_string()) return is_data_image_url(value.get_ref<const std::string&>());
  return image_block_placeholder(value).has_value();
}

// Whether an image (a data image URL or an MCP image block) stands anywhere
// among the members and elements below `value`.
bool holds_image(const Value& value) {
  if (!value.is_object() && !value.is_array()) return false;
  // Scalars hold nothing. Each child is tested as an image before descending, so an image block is
  // found without looking inside it.
  return std::any_of(value.begin(), value.end(), [](const Value& v) { return is_image(v) || holds_image(v); });
}

// Replaces every image below `value`, at any depth, by its placeholder.
void replace_images(Value& value) {
  if (!value.is_object() && !value.is_array()) return;
  for (Value& v : value) {
    // Only data image URLs are replaced. Any other string is neither object nor array, so the
    // recursive call leaves it as it is.
    if (v.is_string() && is_data_image_url(v.get_ref<const std::string&>())) {
      v = format_image_url(v.get_ref<const std::string&>());
    } else if (std::optional<std::string> placeholder = image_block_placeholder(v)) {
      v = std::move(*placeholder);
    } else {
      replace_images(v);
    }
  }
}

void collect_object(const Value& object, std::vector<std::string>& pieces) {
  if (std::optional<std::string> placeholder = image_block_placeholder(object)) {
    pieces.push_back(std::move(*placeholder));
    return;
  }
  // Pieces are counted from here, so one found by text, image_url or screenshot skips the JSON
  // fallback below.
  const std::size_t before = pieces.size();
  if (const std::string* text = string_member(object, "text")) pieces.push_back(*text);
  // "image_url" may be a URL string or an object with a string "url". A URL that is not a data
  // image becomes "[image_url] <url>".
  if (auto it = object.find("image_url"); it != object.end()) {
    if (it->is_string()) {
      pieces.push_back(format_image_url(it->get_ref<const std::string&>()));
    } else if (const std::string* url = string_member(*it, "url")) {
      pieces.push_back(format_image_url(*url));
    }
  }
  // A screenshot member is collected by the same rules as a top-level value, so it may be a
  // string, an array or an object.
  if (auto it = object.find("screenshot"); it != object.end()) collect_tool_output_value(*it, pieces);
  if (pieces.size() != before) return;

  // Nothing recognisable: the object itself as JSON, every image in it (an
  // MCP tool's result holds its images as blocks in its "content") replaced
  // by its placeholder.
  if (!holds_image(object)) {
    pieces.push_back(json::to_string(object));
    return;
  }
  Value redacted = object;
  replace_images(redacted);
  pieces.push_back(json::to_string(redacted));
}

}  // namespace

bool is_tool_output_type(std::string_view type) noexcept {
  // A byte-exact linear search of kToolOutputTypes.
  return std::find(std::begin(kToolOutputTypes), std::end(kToolOutputTypes), type) != std::end(kToolOutputTypes);
}

bool contains_data_image(std::string_view text) noexcept {
  return text.find(kDataImage) != std::string_view::npos;
}

// Unlike contains_data_image(), only text that begins with the prefix counts.
bool is_data_image_url(std::string_view text) noexcept { return text.starts_with(kDataImage); }

std::string format_image_url(std::string_view url) {
  if (!is_data_image_url(url)) return fmt::format("[image_url] {}", url);
  const std::size_t semi = url.find(';');
  // A data image URL without ';' has no media type to report.
  if (semi == std::string_view::npos) return "[image omitted]";
  // Example: "data:image/png;base64,AAAA" has its ';' at 14, so the media type is bytes 5 to 13,
  // "image/png". The 4 bytes after offset 22 give "[image omitted: image/png base64 4B]".
  const std::string_view media_type = url.substr(5, semi - 5);
  // The payload follows ";base64,", 8 bytes from the ";".
  const std::size_t header = semi + 8;
  // A URL that ends within the 8 bytes after the ';' gets size 0 instead of an unsigned wrap.
  const std::size_t size = url.size() > header ? url.size() - header : 0;
  return fmt::format("[image omitted: {} base64 {}B]", media_type, size);
}

void collect_tool_output_value(const json::Value& value, std::vector<std::string>& pieces) {
  switch (value.type()) {
    // Null and discarded values add no piece, so a null "output" counts as absent.
    case Value::value_t::null:
    case Value::value_t::discarded:
      return;
    case Value::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      pieces.push_back(is_data_image_url(text) ? format_image_url(text) : text);
      return;
    }
    case Value::value_t::array:
      for (const Value& element : value) collect_tool_output_value(element, pieces);
      return;
    case Value::value_t::object:
      collect_object(value, pieces);
      return;
    // Example: true gives "true", and 3 gives "3".
    default:  // booleans, numbers, binary
      pieces.push_back(json::to_string(value));
      return;
  }
}

std::string tool_output_text(const json::Value& item) {
  std::vector<std::string> pieces;
  if (item.is_object()) {
    // Every listed member adds its pieces, in this fixed order, not just the first one present.
    // Example: {"output":"a","content":["b",null]} gives "a\nb".
    for (const char* key : {"screenshot", "image_url", "output", "content"}) {
      if (auto it = item.find(key); it != item.end()) collect_tool_output_value(*it, pieces);
    }
  }
  // With no piece (a non-object item, none of the members, or only nulls), the whole item becomes
  // the text as compact JSON.
  if (pieces.empty()) return json::to_string(item);
  std::string out = std::move(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    out += '\n';
    out += pieces[i];
  }
  return out;
}

ChatMessage tool_message(const json::Value& item) {
  std::string text = tool_output_text(item);
  const Value* success = json::member(item, "success");
  // Only a boolean false "success" marks the output as failed; a missing or non-boolean one adds
  // nothing.
  if (success && success->is_boolean() && !success->get<bool>()) text.insert(0, "[FAILED] ");
  ChatMessage m;
  m.role = "tool";
  m.content = Value(std::move(text));
  m.tool_call_id = json::string_member_or(item, "call_id", "");
  return m;
}

std::string flatten_content_text(const json::Value& parts) {
  std::string out;
  if (!parts.is_array()) return out;
  for (const Value& part : parts) {
    // Image parts are skipped and texts are joined with no separator, so text parts "a" and "b"
    // give "ab".
    if (has_type(part, "input_image") || has_type(part, "image_url")) continue;
    if (const std::string* text = string_member(part, "text")) out += *text;
  }
  return out;
}

json::Value split_data_url_text(std::string_view text) {
  Value parts = Value::array();
  for (;;) {
    const std::size_t start = text.find(kDataImage);
    // Example: "see data:image/png;base64,AA now" gives a text part "see", an image part whose URL
    // runs up to the next whitespace, and a text part "now". Text that is empty after trimming
    // adds no part.
    const std::string_view words = trim_unicode_whitespace(text.substr(0, start));
    if (!words.empty()) parts.push_back(text_part(words));
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = find_unicode_whitespace(text);
    parts.push_back(image_part(text.substr(0, end)));
    text.remove_prefix(end);
  }
  return parts;
}

json::Value build_content_parts(const json::Value& parts) {
  Value out = Value::array();
  // Content that is not an array gives no parts.
  if (!parts.is_array()) return out;
  for (const Value& part : parts) {
    if (has_type(part, "image_url")) {
      out.push_back(part);
    } else if (has_type(part, "input_image")) {
      const std::string* url = string_member(part, "image_url");
      // An input_image without a string "image_url" still gives an image part, with an empty URL.
      out.push_back(image_part(url != nullptr ? std::string_view(*url) : std::string_view()));
    } else {
      // Every other part, whatever its type, becomes text. A data image URL inside it is split out
      // into image parts, and a part without a string "text" becomes an empty text part.
      const std::string* text = string_member(part, "text");
      const std::string_view words = text != nullptr ? std::string_view(*text) : std::string_view();
      if (contains_data_image(words)) {
        for (Value& p : split_data_url_text(words)) out.push_back(std::move(p));
      } else {
        out.push_back(text_part(words));
      }
    }
  }
  return out;
}

}  // namespace morlith::translate
