#include "translate/history_items.hpp"

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "json/access.hpp"
#include "json/writer.hpp"
#include "translate/tool_output.hpp"

namespace morlith::translate {
namespace {

using json::Value;

// The text of a content: a string itself, the texts of a list of parts,
// anything else as its JSON text; none is "".
std::string content_text(const std::optional<Value>& content) {
  if (!content || content->is_null()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) return flatten_content_text(*content);
  return json::to_string(*content);
}

Value typed_text_part(std::string_view type, std::string text) {
  Value part = Value::object();
  part["text"] = std::move(text);
  part["type"] = type;
  return part;
}

// A user's content as input parts: a text as one "input_text" part, the
// Chat parts of a message with images as "input_text" and "input_image"
// parts (the forms the translation turns back into those Chat parts).
Value input_parts(const std::optional<Value>& content) {
  Value parts = Value::array();
  if (!content || !content->is_array()) {
    parts.push_back(typed_text_part("input_text", content_text(content)));
    return parts;
  }
  for (const Value& part : *content) {
    const std::string* type = json::string_member(part, "type");
    if (type && *type == "image_url") {
      const Value* image = json::member(part, "image_url");
      Value out = Value::object();
      out["detail"] = "auto";
      out["image_url"] = image && image->is_string() ? *image : Value(json::string_or(json::member(image, "url"), ""));
      out["type"] = "input_image";
      parts.push_back(std::move(out));
    } else {
      parts.push_back(typed_text_part("input_text", json::string_member_or(part, "text", "")));
    }
  }
  return parts;
}

Value role_message_item(std::string_view role, Value content) {
  Value item = Value::object();
  item["content"] = std::move(content);
  item["role"] = role;
  item["type"] = "message";
  return item;
}

// Gives the items the ids of the items their message carries
// (ChatMessage::carried), each id once over the whole history: an item
// that the history holds keeps the id it is held under.
class CarriedIds {
 public:
  // Sets `item`'s "id" to that of the first mark of `message` of `kind`
  // (and, for a call, of `call_id`) whose id no item has yet.
  void give(Value& item, const ChatMessage& message, CarriedItem::Kind kind, std::string_view call_id = {}) {
    for (const CarriedItem& c : message.carried) {
      if (c.kind != kind || (kind == CarriedItem::Kind::kCall && c.call_id != call_id)) continue;
      if (!given_.insert(c.id).second) continue;
      item["id"] = c.id;
      return;
    }
  }

 private:
  std::set<std::string, std::less<>> given_;
};

void assistant_items(const ChatMessage& message, std::vector<Value>& out, CarriedIds& ids) {
  if (message.reasoning_content && !message.reasoning_content->empty()) {
    Value summary = Value::array();
    summary.push_back(typed_text_part("summary_text", *message.reasoning_content));
    Value reasoning = Value::object();
    reasoning["summary"] = std::move(summary);
    reasoning["type"] = "reasoning";
    ids.give(reasoning, message, CarriedItem::Kind::kReasoning);
    out.push_back(std::move(reasoning));
  }
  const bool has_text = message.content && !message.content->is_null();
  const bool has_calls = message.tool_calls && !message.tool_calls->empty();
  if (has_text || !has_calls) {
    Value parts = Value::array();
    parts.push_back(typed_text_part("output_text", content_text(message.content)));
    Value text = role_message_item("assistant", std::move(parts));
    ids.give(text, message, CarriedItem::Kind::kMessage);
    out.push_back(std::move(text));
  }
  if (!has_calls) return;
  for (const Value& call : *message.tool_calls) {
    const Value* function = json::member(call, "function");
    Value item = Value::object();
    item["arguments"] = json::string_or(json::member(function, "arguments"), "{}");
    item["call_id"] = json::string_member_or(call, "id", "");
    item["name"] = json::string_or(json::member(function, "name"), "");
    item["type"] = "function_call";
    ids.give(item, message, CarriedItem::Kind::kCall, item["call_id"].get_ref<const std::string&>());
    out.push_back(std::move(item));
  }
}

}  // namespace

std::vector<Value> history_items(const std::vector<ChatMessage>& history) {
  std::vector<Value> out;
  out.reserve(history.size());
  CarriedIds ids;
  for (const ChatMessage& message : history) {
    if (message.instructions) continue;
    if (message.role == "assistant") {
      assistant_items(message, out, ids);
    } else if (message.role == "tool") {
      Value item = Value::object();
      item["call_id"] = message.tool_call_id.value_or("");
      item["output"] = content_text(message.content);
      item["type"] = "function_call_output";
      ids.give(item, message, CarriedItem::Kind::kToolOutput);
      out.push_back(std::move(item));
    } else {
      Value item = role_message_item(message.role, input_parts(message.content));
      ids.give(item, message, CarriedItem::Kind::kMessage);
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace morlith::translate
