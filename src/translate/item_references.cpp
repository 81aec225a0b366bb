#include "translate/item_references.hpp"

#include <optional>
#include <utility>

#include "json/access.hpp"

namespace morlith::translate {

namespace {

// An item reference: of type "item_reference", or, its type being optional,
// an item with an "id" and no "type", "role" or "content" ({"id": "msg_1"}).
bool is_reference(const json::Value& item) {
  if (!item.is_object()) return false;
  if (const json::Value* type = json::member(item, "type")) {
    return type->is_string() && type->get_ref<const std::string&>() == "item_reference";
  }
  return item.contains("id") && !item.contains("role") && !item.contains("content");
}

}  // namespace

std::expected<void, UnknownItem> resolve_item_references(std::vector<json::Value>& items,
                                                         const SessionStore& sessions) {
  for (json::Value& item : items) {
    if (!is_reference(item)) continue;
    std::string id = json::string_member_or(item, "id", "");
    std::optional<json::Value> stored = sessions.find_output_item(id);
    if (!stored) return std::unexpected(UnknownItem{std::move(id)});
    item = std::move(*stored);
  }
  return {};
}

}  // namespace morlith::translate
