#include "translate/item_references.hpp"

#include <optional>
#include <utility>

#include "json/access.hpp"

namespace morlith::translate {

std::expected<void, UnknownItem> resolve_item_references(std::vector<json::Value>& items,
                                                         const SessionStore& sessions) {
  for (json::Value& item : items) {
    const std::string* type = json::string_member(item, "type");
    if (!type || *type != "item_reference") continue;
    std::string id = json::string_member_or(item, "id", "");
    std::optional<json::Value> stored = sessions.find_output_item(id);
    if (!stored) return std::unexpected(UnknownItem{std::move(id)});
    item = std::move(*stored);
  }
  return {};
}

}  // namespace morlith::translate
