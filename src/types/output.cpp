#include "types/output.hpp"

#include <utility>

namespace morlith {
namespace {

void put_text(json::Value& obj, const char* key, std::optional<std::string>&& v) {
  if (v) obj[key] = std::move(*v);
}

}  // namespace

// A copy of the record gives its copied texts to the moving form: the same
// allocations as copying each text into the value.
json::Value ContentPart::to_value() const& { return ContentPart(*this).to_value(); }

json::Value ContentPart::to_value() && {
  json::Value obj = json::Value::object();
  obj["type"] = std::move(type);
  put_text(obj, "text", std::move(text));
  return obj;
}

json::Value ResponsesOutputItem::to_value() const& { return ResponsesOutputItem(*this).to_value(); }

json::Value ResponsesOutputItem::to_value() && {
  json::Value obj = json::Value::object();
  obj["type"] = std::move(type);
  put_text(obj, "role", std::move(role));
  if (!content.empty()) {
    json::Value::array_t parts;
    parts.reserve(content.size());
    for (auto& part : content) parts.push_back(std::move(part).to_value());
    obj["content"] = std::move(parts);
  }
  put_text(obj, "id", std::move(id));
  put_text(obj, "call_id", std::move(call_id));
  put_text(obj, "name", std::move(name));
  put_text(obj, "server_label", std::move(server_label));
  put_text(obj, "arguments", std::move(arguments));
  if (action) obj["action"] = std::move(*action);
  put_text(obj, "status", std::move(status));
  put_text(obj, "phase", std::move(phase));
  return obj;
}

json::Value ResponsesUsage::to_value() const {
  json::Value obj = json::Value::object();
  obj["input_tokens"] = input_tokens;
  obj["output_tokens"] = output_tokens;
  obj["total_tokens"] = total_tokens;
  return obj;
}

json::Value ResponsesResponse::to_value() const& { return ResponsesResponse(*this).to_value(); }

json::Value ResponsesResponse::to_value() && {
  json::Value obj = json::Value::object();
  obj["id"] = std::move(id);
  obj["object"] = std::move(object);
  obj["model"] = std::move(model);
  json::Value::array_t items;
  items.reserve(output.size());
  for (auto& item : output) items.push_back(std::move(item).to_value());
  obj["output"] = std::move(items);
  obj["usage"] = usage.to_value();
  return obj;
}

}  // namespace morlith
