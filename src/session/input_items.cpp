/*
 * Holds a request's input items, either as a held list or as one plain text plus its id; for a
 * plain text, list() builds the single user-message item afresh on each read.
 */
#include "session/input_items.hpp"

#include <utility>

#include "common/ids.hpp"

namespace morlith {

InputItems InputItems::from_text(std::string text, std::string id) {
  InputItems items;
  items.is_text_ = true;
  items.text_ = std::move(text);
  // The id is fixed here, once, so every later list() gives the item the same id.
  items.id_ = id.empty() ? new_id("item_") : std::move(id);
  return items;
}

std::vector<json::Value> InputItems::list() const {
  if (!is_text_) return list_;
  std::vector<json::Value> out;
  out.push_back(text_input_item(text_, id_));
  return out;
}

json::Value text_input_item(std::string text, std::string id) {
  json::Value part = json::Value::object();
  part["text"] = std::move(text);
  part["type"] = "input_text";
  json::Value item = json::Value::object();
  item["content"].push_back(std::move(part));
  item["id"] = std::move(id);
  item["role"] = "user";
  item["type"] = "message";
  return item;
}

}  // namespace morlith
