#include "types/output.hpp"

namespace morlith {
namespace {

void put_text(json::Value& obj, const char* key, const std::optional<std::string>& v) {
  if (v) obj[key] = *v;
}

}  // namespace

json::Value ContentPart::to_value() const {
  json::Value obj = json::Value::object();
  obj["type"] = type;
  put_text(obj, "text", text);
  return obj;
}

json::Value ResponsesOutputItem::to_value() const {
  json::Value obj = json::Value::object();
  obj["type"] = type;
  put_text(obj, "role", role);
  if (!content.empty()) {
    json::Value parts = json::Value::array();
    for (const auto& part : content) parts.push_back(part.to_value());
    obj["content"] = std::move(parts);
  }
  put_text(obj, "id", id);
  put_text(obj, "call_id", call_id);
  put_text(obj, "name", name);
  put_text(obj, "server_label", server_label);
  put_text(obj, "arguments", arguments);
  if (action) obj["action"] = *action;
  put_text(obj, "status", status);
  put_text(obj, "phase", phase);
  return obj;
}

json::Value ResponsesUsage::to_value() const {
  json::Value obj = json::Value::object();
  obj["input_tokens"] = input_tokens;
  obj["output_tokens"] = output_tokens;
  obj["total_tokens"] = total_tokens;
  return obj;
}

json::Value ResponsesResponse::to_value() const {
  json::Value obj = json::Value::object();
  obj["id"] = id;
  obj["object"] = object;
  obj["model"] = model;
  json::Value items = json::Value::array();
  for (const auto& item : output) items.push_back(item.to_value());
  obj["output"] = std::move(items);
  obj["usage"] = usage.to_value();
  return obj;
}

}  // namespace morlith
