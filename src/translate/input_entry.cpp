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

// An item's string id and its position in the list.
struct IdAt {
  std::string_view id;
  std::size_t position;
};

// The items whose string id another item of `items` has too, sorted by id,
// then by position (views into `items`). Empty in the usual case, cheaply:
// a list of the usual length needs no allocation, and has no repeat at all.
std::vector<IdAt> repeated_id_items(const std::vector<json::Value>& items) {
  // The hashes of the ids, sorted: equal neighbours are the only ids that
  // can repeat.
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
  std::vector<IdAt> repeated;
  if (std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end()) return repeated;
  // Rare: the items of the hashes that repeat, then of the ids that do.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* id = json::string_member(items[i], "id");
    if (!id) continue;
    const std::size_t h = hash(*id);
    const auto at = std::lower_bound(hashes.begin(), hashes.end(), h);
    if (at + 1 < hashes.end() && *(at + 1) == h) repeated.push_back({*id, i});
  }
  std::sort(repeated.begin(), repeated.end(), [](const IdAt& a, const IdAt& b) {
    return a.id != b.id ? a.id < b.id : a.position < b.position;
  });
  std::vector<IdAt> out;
  out.reserve(repeated.size());
  for (std::size_t i = 0; i < repeated.size(); ++i) {
    const bool before = i > 0 && repeated[i - 1].id == repeated[i].id;
    const bool after = i + 1 < repeated.size() && repeated[i + 1].id == repeated[i].id;
    if (before || after) out.push_back(repeated[i]);
  }
  return out;
}

// Step 3 on the ids that `items` names more than once: an exact copy of an
// earlier item (the same id and chat form) is dropped, as it would reach
// the model twice; the first id (in sorted order) under which two items
// that `history` does not hold still differ is returned, and `items` is
// then left as it was. Items without a chat form reach the model as
// nothing, and differ from nothing. One sort of the repeated items by id,
// chat form and position, so that a list of repeated ids costs about what
// a list of distinct ones does.
std::optional<std::string> one_item_per_id(std::vector<json::Value>& items, const std::vector<ChatMessage>& history) {
  const std::vector<IdAt> repeated = repeated_id_items(items);
  if (repeated.empty()) return std::nullopt;
  struct Form {
    std::string_view id;
    std::uint64_t fingerprint;
    std::size_t position;
  };
  std::vector<Form> forms;
  forms.reserve(repeated.size());
  for (const IdAt& r : repeated) {
    if (const std::optional<std::uint64_t> fingerprint = item_fingerprint(items[r.position])) {
      forms.push_back({r.id, *fingerprint, r.position});
    }
  }
  std::sort(forms.begin(), forms.end(), [](const Form& a, const Form& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.fingerprint != b.fingerprint ? a.fingerprint < b.fingerprint : a.position < b.position;
  });
  const HeldItems held(history);
  std::vector<char> copy(items.size());
  for (std::size_t i = 0; i < forms.size();) {
    // One id: each chat form kept where it comes first, its later copies
    // dropped; at most one of them may be one the history does not hold.
    const std::string_view id = forms[i].id;
    std::size_t sent = 0;
    for (; i < forms.size() && forms[i].id == id; ++i) {
      const bool first = i == 0 || forms[i - 1].id != id || forms[i - 1].fingerprint != forms[i].fingerprint;
      if (!first) {
        copy[forms[i].position] = 1;
      } else if (!held.holds(id, forms[i].fingerprint) && ++sent > 1) {
        return std::string(id);
      }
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
  std::vector<std::string_view> ids;
  for (const IdAt& r : repeated_id_items(items)) {
    if (ids.empty() || ids.back() != r.id) ids.push_back(r.id);
  }
  return ids;
}

}  // namespace morlith::translate
