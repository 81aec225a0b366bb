#include "types/output.hpp"

#include "json/writer.hpp"

namespace morlith {
namespace {

void write_text(json::Writer& w, const char* key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

void put_text(json::Value& obj, const char* key, const std::optional<std::string>& v) {
  if (v) obj[key] = *v;
}

}  // namespace

void ContentPart::write(json::Writer& w) const {
  w.begin_object();
  w.key("type");
  w.string(type);
  write_text(w, "text", text);
  w.end_object();
}

json::Value ContentPart::to_value() const {
  json::Value obj = json::Value::object();
  obj["type"] = type;
  put_text(obj, "text", text);
  return obj;
}

void ResponsesOutputItem::write(json::Writer& w) const {
  w.begin_object();
  w.key("type");
  w.string(type);
  write_text(w, "role", role);
  if (!content.empty()) {
    w.key("content");
    w.begin_array();
    for (const auto& part : content) part.write(w);
    w.end_array();
  }
  write_text(w, "id", id);
  write_text(w, "call_id", call_id);
  write_text(w, "name", name);
  write_text(w, "server_label", server_label);
  write_text(w, "arguments", arguments);
  if (action) {
    w.key("action");
    w.value(*action);
  }
  write_text(w, "status", status);
  write_text(w, "phase", phase);
  w.end_object();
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

std::string ResponsesOutputItem::to_json() const {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

void ResponsesUsage::write(json::Writer& w) const {
  w.begin_object();
  w.key("input_tokens");
  w.u64(input_tokens);
  w.key("output_tokens");
  w.u64(output_tokens);
  w.key("total_tokens");
  w.u64(total_tokens);
  w.end_object();
}

json::Value ResponsesUsage::to_value() const {
  json::Value obj = json::Value::object();
  obj["input_tokens"] = input_tokens;
  obj["output_tokens"] = output_tokens;
  obj["total_tokens"] = total_tokens;
  return obj;
}

void ResponsesResponse::write(json::Writer& w) const {
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("object");
  w.string(object);
  w.key("model");
  w.string(model);
  w.key("output");
  w.begin_array();
  for (const auto& item : output) item.write(w);
  w.end_array();
  w.key("usage");
  usage.write(w);
  w.end_object();
}

std::string ResponsesResponse::to_json() const {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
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
