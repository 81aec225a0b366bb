#include "translate/input_entry.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/access.hpp"
#include "translate/chat_form.hpp"

namespace morlith::translate {

std::expected<std::vector<std::string>, InputRefusal> take_input_items(std::vector<json::Value>& items,
                                                                       const SessionStore& sessions,
                                                                       const std::vector<ChatMessage>& history) {
  if (auto resolved = resolve_item_references(items, sessions); !resolved) {
    return std::unexpected(InputRefusal(std::move(resolved.error())));
  }
  if (auto expanded = expand_compaction_items(items); !expanded) {
    return std::unexpected(InputRefusal(std::move(expanded.error())));
  }
  return held_items(items, history);
}

std::vector<std::string> held_items(const std::vector<json::Value>& items, const std::vector<ChatMessage>& history) {
  std::vector<std::string> held;
  if (history.empty()) return held;
  // The fingerprints the history carries under each id (views into it).
  std::unordered_multimap<std::string_view, std::uint64_t> carried;
  for (const ChatMessage& m : history) {
    for (const CarriedItem& c : m.carried) carried.emplace(c.id, c.fingerprint);
  }
  if (carried.empty()) return held;
  std::unordered_set<std::string_view> named;
  for (const json::Value& item : items) {
    const std::string* id = json::string_member(item, "id");
    if (!id || named.contains(*id)) continue;
    auto [first, last] = carried.equal_range(*id);
    if (first == last) continue;
    // Only an item whose id the history carries is read.
    const std::optional<std::uint64_t> fingerprint = item_fingerprint(item);
    if (!fingerprint) continue;
    for (auto it = first; it != last; ++it) {
      if (it->second != *fingerprint) continue;
      named.insert(*id);
      held.push_back(*id);
      break;
    }
  }
  return held;
}

}  // namespace morlith::translate
