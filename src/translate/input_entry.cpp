#include "translate/input_entry.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "json/access.hpp"
#include "translate/chat_form.hpp"

namespace morlith::translate {
namespace {

// Step 3 on the ids that `items` names more than once: an exact copy of an
// earlier item (the same id and chat form) is dropped, as it would reach
// the model twice; the first id under which two items that `history` does
// not hold still differ is returned. Items without a chat form reach the
// model as nothing, and differ from nothing.
std::optional<std::string> one_item_per_id(std::vector<json::Value>& items, const std::vector<ChatMessage>& history) {
  const std::vector<std::string_view> repeated = repeated_ids(items);
  if (repeated.empty()) return std::nullopt;
  const HeldItems held(history);
  std::vector<char> copy(items.size());
  for (std::string_view id : repeated) {
    std::vector<std::uint64_t> seen;  // the chat forms under `id`, held or not
    std::optional<std::uint64_t> sent;  // the first that is not held
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string* own = json::string_member(items[i], "id");
      if (!own || *own != id) continue;
      const std::optional<std::uint64_t> fingerprint = item_fingerprint(items[i]);
      if (!fingerprint) continue;
      if (std::find(seen.begin(), seen.end(), *fingerprint) != seen.end()) {
        copy[i] = 1;
        continue;
      }
      seen.push_back(*fingerprint);
      if (held.holds(id, *fingerprint)) continue;
      if (sent) return std::string(id);
      sent = fingerprint;
    }
  }
  std::size_t i = 0;
  std::erase_if(items, [&](const json::Value&) { return copy[i++] != 0; });
  return std::nullopt;
}

}  // namespace

std::uint64_t HeldItems::id_key(std::string_view id) { return std::hash<std::string_view>{}(id); }

HeldItems::HeldItems(const std::vector<ChatMessage>& history) {
  for (const ChatMessage& m : history) {
    for (const CarriedItem& c : m.carried) {
      const std::uint64_t id = id_key(c.id);
      ids_.insert(id);
      marks_.insert(Mark{id, c.fingerprint});
    }
  }
}

bool HeldItems::holds(std::string_view id, std::uint64_t fingerprint) const {
  return !marks_.empty() && marks_.contains(Mark{id_key(id), fingerprint});
}

bool HeldItems::holds(const json::Value& item) const {
  const std::string* id = json::string_member(item, "id");
  if (!id || !carries(*id)) return false;
  const std::optional<std::uint64_t> fingerprint = item_fingerprint(item);
  return fingerprint && holds(*id, *fingerprint);
}

std::expected<void, InputRefusal> take_input_items(std::vector<json::Value>& items, const SessionStore& sessions,
                                                   const std::vector<ChatMessage>& history) {
  if (auto resolved = resolve_item_references(items, sessions); !resolved) {
    return std::unexpected(InputRefusal(std::move(resolved.error())));
  }
  if (auto expanded = expand_compaction_items(items); !expanded) {
    return std::unexpected(InputRefusal(std::move(expanded.error())));
  }
  if (auto id = one_item_per_id(items, history)) return std::unexpected(DuplicateItem{std::move(*id)});
  return {};
}

std::vector<std::string_view> repeated_ids(const std::vector<json::Value>& items) {
  // The hashes of the ids, sorted: equal neighbours are the only ids that
  // can repeat. A list of the usual length needs no allocation, and has no
  // repeat at all.
  constexpr std::size_t kOnStack = 512;
  std::array<std::size_t, kOnStack> on_stack;
  std::vector<std::size_t> on_heap;
  std::span<std::size_t> hashes(on_stack);
  if (items.size() > kOnStack) {
    on_heap.resize(items.size());
    hashes = on_heap;
  }
  const auto hash = [](std::string_view id) { return std::hash<std::string_view>{}(id); };
  std::size_t n = 0;
  for (const json::Value& item : items) {
    if (const std::string* id = json::string_member(item, "id")) hashes[n++] = hash(*id);
  }
  hashes = hashes.first(n);
  std::sort(hashes.begin(), hashes.end());
  const bool any = std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
  std::vector<std::string_view> repeated;
  if (!any) return repeated;
  // Rare: the ids themselves, of the hashes that repeat.
  std::vector<std::string_view> candidates;
  for (const json::Value& item : items) {
    const std::string* id = json::string_member(item, "id");
    if (!id) continue;
    const std::size_t h = hash(*id);
    const auto at = std::lower_bound(hashes.begin(), hashes.end(), h);
    if (at + 1 < hashes.end() && *(at + 1) == h) candidates.push_back(*id);
  }
  std::sort(candidates.begin(), candidates.end());
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i] == candidates[i - 1] && (repeated.empty() || repeated.back() != candidates[i])) {
      repeated.push_back(candidates[i]);
    }
  }
  return repeated;
}

}  // namespace morlith::translate
