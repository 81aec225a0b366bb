/*
 * Turns a create-response request's input into the items kept for it. kept_item_ids() picks an id
 * for each element by position, and response_input_items() moves the elements out, fills missing
 * ids from that list, drops repeated ids and completes tool outputs. stored_input_items() wraps a
 * list or a text input as shared InputItems. conversation_id_from_request() reads the request's
 * conversation field on its own. The id list and the item list line up by position;
 * response_input_items() makes the ids afresh when their counts differ.
 */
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

std::vector<std::string> kept_item_ids(const ResponsesInput& input) {
  // A text input has exactly one item, so it gets one fresh id with no position suffix.
  if (input.is_text()) return {new_id("item_")};
  const std::vector<json::Value>& items = input.items();
  std::vector<std::string> ids;
  ids.reserve(items.size());
  // The ids made here: one random stem for the list, then the position.
  std::string stem;
  for (std::size_t position = 0; position < items.size(); ++position) {
    const json::Value& item = items[position];
    if (const std::string* own = json::string_member(item, "id")) {
      ids.push_back(*own);
    } else if (item.is_null() || (item.is_object() && !item.contains("id"))) {
      // The stem is made only when the first element needs it, so a list whose items all carry
      // their own ids draws no random id; a third element without an id gets stem + "2".
      if (stem.empty()) stem = new_id("item_") + '_';
      ids.push_back(stem + std::to_string(position));
    } else {
      ids.emplace_back();  // a non-string id, or no object: kept as it is
    }
  }
  return ids;
}

std::vector<json::Value> response_input_items(ResponsesInput input, const std::vector<std::string>& ids) {
  std::vector<json::Value> out;
  if (input.is_text()) {
    out.push_back(text_input_item(std::move(std::get<0>(input.value)), ids.empty() ? new_id("item_") : ids.front()));
    return out;
  }
  auto& items = input.items();
  // `made` stays empty when `ids` matches the list, and then kept_ids refers to `ids`; the default
  // empty `ids` on a non-empty list takes the remade ids.
  const std::vector<std::string> made = ids.size() == items.size() ? std::vector<std::string>() : kept_item_ids(input);
  const std::vector<std::string>& kept_ids = made.empty() ? ids : made;
  out.reserve(items.size());
  // The ids kept so far: an item the list names twice (by reference, or
  // as a copy) is kept once, where it came first.
  std::unordered_set<std::string> kept;
  for (std::size_t position = 0; position < items.size(); ++position) {
    json::Value item = std::move(items[position]);
    // A null element becomes an empty object so that the next step gives it its id.
    if (item.is_null()) item = json::Value::object();
    if (item.is_object()) {
      // An object whose "id" is not a string keeps it; the duplicate check below looks only at
      // string ids, so such objects are never dropped.
      if (!item.contains("id")) item["id"] = kept_ids[position];
      // The check comes after the id is filled in, so generated ids enter the set too; a later
      // item with the same string id is skipped.
      if (const std::string* id = json::string_member(item, "id"); id && !kept.insert(*id).second) continue;
      if (is_tool_output(item)) {
        if (!item.contains("status")) item["status"] = "completed";
        // "output" is added only when the item also has a "call_id".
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
