/*
 * Implements the request-preparation helpers: spotting an image in the newest input, cutting image
 * payloads out of chat messages, joining function tool names for a log line, and hiding secret
 * members of tools. Each function works only on its argument and keeps no state. Two local helpers
 * serve them: one tests an object's "type" string, the other matches secret key names in any ASCII
 * case.
 */
#include "responses/chat_prep.hpp"

#include <string_view>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace morlith::responses {
namespace {

constexpr std::string_view kDataImage = "data:image/";

// Non-objects, and objects whose "type" is missing or not a string, never match, so malformed
// parts are skipped rather than rejected.
bool type_is(const json::Value& v, std::string_view type) {
  if (!v.is_object()) return false;
  auto it = v.find("type");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

bool is_secret_key(std::string_view key) {
  return iequals(key, "authorization") || iequals(key, "headers");
}

}  // namespace

bool newest_input_has_image(const ResponsesInput& input) {
  // Only an inline data URL counts in plain text; an image given by an ordinary URL does not.
  if (input.is_text()) return input.text().find(kDataImage) != std::string::npos;
  const auto& items = input.items();
  if (items.empty()) return false;
  const json::Value& last = items.back();
  if (!last.is_object()) return false;
  auto content = last.find("content");
  // Without "content", the item counts by the presence of an "image_url" key alone, whatever its
  // value holds.
  if (content == last.end()) return last.contains("image_url");
  if (content->is_string()) return content->get_ref<const std::string&>().find(kDataImage) != std::string::npos;
  if (content->is_array()) {
    for (const auto& part : *content) {
      // Returns on the first image part; text parts are not searched for "data:image/".
      if (type_is(part, "input_image") || type_is(part, "image_url")) return true;
    }
  }
  return false;
}

void strip_image_payloads(std::vector<ChatMessage>& messages) {
  for (ChatMessage& message : messages) {
    if (!message.content) continue;
    json::Value& content = *message.content;
    if (content.is_string()) {
      const auto& text = content.get_ref<const std::string&>();
      const auto at = text.find(kDataImage);
      // Example: "look: data:image/png;base64,AAA" is cut at index 6, leaving "look: ", which
      // trims to "look:". Any text after the payload is dropped too.
      if (at != std::string::npos) content = std::string(trim_unicode_whitespace(std::string_view(text).substr(0, at)));
    } else if (content.is_array()) {
      std::string joined;
      for (const auto& part : content) {
        if (!type_is(part, "text")) continue;
        auto t = part.find("text");
        if (t != part.end() && t->is_string()) joined += t->get_ref<const std::string&>();
      }
      // Array content is replaced even when it holds no image part, so its non-text parts are
      // dropped as well.
      content = std::move(joined);
    }
  }
}

std::string function_tool_names(const std::vector<ChatTool>& tools) {
  std::string out;
  for (const auto& tool : tools) {
    if (!tool.name) continue;
    // A separator goes only before a name that follows another: tools named "a", none, "b" give
    // "a, b".
    if (!out.empty()) out += ", ";
    out += *tool.name;
  }
  return out;
}

json::Value redact_tool_secrets(const std::vector<json::Value>& tools) {
  json::Value out = json::Value::array();
  // The tools are copied first, so the caller's list stays unchanged.
  for (const auto& tool : tools) out.push_back(tool);
  // An explicit stack walks the copy instead of recursion, so deeply nested tools cost heap memory
  // rather than call depth.
  std::vector<json::Value*> pending{&out};
  while (!pending.empty()) {
    json::Value* cur = pending.back();
    pending.pop_back();
    if (cur->is_object()) {
      for (auto& [key, child] : cur->items()) {
        if (is_secret_key(key)) {
          // The whole value is replaced, whatever its type, and the walk does not descend into it.
          child = "[redacted]";
        } else {
          pending.push_back(&child);
        }
      }
    } else if (cur->is_array()) {
      for (auto& child : *cur) pending.push_back(&child);
    }
  }
  return out;
}

}  // namespace morlith::responses
