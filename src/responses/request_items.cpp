#include "responses/request_items.hpp"

#include <unordered_set>
#include <utility>

#include "common/ids.hpp"
#include "json/access.hpp"
#include "translate/tool_output.hpp"

namespace morlith::responses {
namespace {

bool is_tool_output(const json::Value& item) {
  const std::string* type = json::string_member(item, "type");
  return type && translate::is_tool_output_type(*type);
}

}  // namespace

std::vector<json::Value> response_input_items(ResponsesInput input) {
  std::vector<json::Value> out;
  if (input.is_text()) {
    out.push_back(text_input_item(std::move(std::get<0>(input.value)), new_id("item_")));
    return out;
  }
  auto& items = input.items();
  out.reserve(items.size());
  // The ids made here: one random stem for the list, then the position.
  std::string stem;
  auto made_id = [&stem](std::size_t position) {
    if (stem.empty()) stem = new_id("item_") + '_';
    return stem + std::to_string(position);
  };
  // The ids kept so far: an item the list names twice (by reference, or
  // as a copy) is kept once, where it came first.
  std::unordered_set<std::string> kept;
  for (std::size_t position = 0; position < items.size(); ++position) {
    json::Value item = std::move(items[position]);
    if (item.is_null()) item = json::Value::object();
    if (item.is_object()) {
      if (!item.contains("id")) item["id"] = made_id(position);
      if (const std::string* id = json::string_member(item, "id"); id && !kept.insert(*id).second) continue;
      if (is_tool_output(item)) {
        if (!item.contains("status")) item["status"] = "completed";
        if (item.contains("call_id") && !item.contains("output")) item["output"] = nullptr;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

SharedItems stored_input_items(ResponsesInput input, std::vector<json::Value> extra, std::string text_id) {
  if (input.is_text() && extra.empty()) {
    return std::make_shared<const InputItems>(
        InputItems::from_text(std::move(std::get<0>(input.value)), std::move(text_id)));
  }
  std::vector<json::Value> items;
  if (input.is_text()) {
    items.push_back(text_input_item(std::move(std::get<0>(input.value)), text_id.empty() ? new_id("item_") : text_id));
  } else {
    items = std::move(input.items());
  }
  for (json::Value& item : extra) items.push_back(std::move(item));
  return std::make_shared<const InputItems>(std::move(items));
}

std::optional<std::string> conversation_id_from_request(const ResponsesRequest& request) {
  if (!request.conversation) return std::nullopt;
  const json::Value& c = *request.conversation;
  if (c.is_string()) {
    const auto& s = c.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (c.is_object()) {
    auto it = c.find("id");
    if (it != c.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
    return new_id("conv_");
  }
  return std::nullopt;
}

}  // namespace morlith::responses
