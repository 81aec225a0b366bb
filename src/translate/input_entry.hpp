// File: translate/input_entry.hpp
//
// take_input_items(): the one way in for the input items of every route
// that takes them (create, compact, conversation create, input-token
// count), in this order:
//   1. item references become the items they name
//      (translate/item_references.hpp);
//   2. compaction items become the items folded into them, in their place
//      (translate/compaction.hpp);
//   3. one id names one item: an exact copy of an earlier item (the same
//      id and what the model would read of it, its chat form,
//      translate/chat_form.hpp) is dropped, so that it reaches the model
//      once; two items under one id that differ are refused, as the hosted
//      API refuses duplicate ids, unless the history the route continues
//      holds all but one of them.
// Nothing else is changed: the model reads the items as the client sent
// them, whether the request is stored or not.
//
// HeldItems is what a history holds already, judged item by item: an item
// is held when a message of the history carries an item of its "id" with
// the same chat form (ChatMessage::carried). What the history holds is what
// reached the model in the turns it keeps, with their answers: a failed
// turn's input, a call the translation dropped as unanswered, and an item
// sent again under its id with new content (an edited question) are not
// held, and reach the model. The request translation leaves held items out
// (translate/request.hpp), deciding from the chat form it builds anyway.
//
// Example:
//   std::vector<json::Value> items = ...;  // [a copy of the last answer's message, a new question]
//   auto taken = take_input_items(items, sessions, history);
//   // taken: the items may be translated; HeldItems(history).holds(items[0]) is
//   // true (the answer is in `history`), HeldItems(history).holds(items[1]) false
//   // refused: taken.error() is an UnknownItem, an UnreadableCompaction or a
//   // DuplicateItem
//
// Thread-safe: each store lookup sees the store as it is then.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "session/session_store.hpp"
#include "translate/compaction.hpp"
#include "translate/item_references.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// Two items of one input under one id that the model would read apart.
struct DuplicateItem {
  std::string id;
};

// Why an input list is not taken: an item reference to nothing stored, a
// compaction item that does not read, or one id naming two items.
using InputRefusal = std::variant<UnknownItem, UnreadableCompaction, DuplicateItem>;

// HeldItems: the items a history holds, by the marks its messages carry
// (id and chat-form fingerprint). It keeps hashes only, so it does not
// refer to the history once made.
//
// Example:
//   HeldItems held(history);
//   held.holds(item);  // the item's string "id" is carried with its chat form
class HeldItems {
 public:
  HeldItems() = default;
  explicit HeldItems(const std::vector<ChatMessage>& history);

  [[nodiscard]] bool empty() const { return ids_.empty(); }
  // Whether some message carries an item under `id`: only then can an item
  // of that id be held, and its fingerprint is worth making.
  [[nodiscard]] bool carries(std::string_view id) const { return !ids_.empty() && ids_.contains(id_key(id)); }
  // Whether some message carries an item under `id` with `fingerprint`.
  [[nodiscard]] bool holds(std::string_view id, std::uint64_t fingerprint) const;
  // Whether `item` (its string "id" and the fingerprint of its chat form)
  // is held; an item without a string "id" or a chat form never is.
  [[nodiscard]] bool holds(const json::Value& item) const;

 private:
  struct Mark {
    std::uint64_t id;
    std::uint64_t fingerprint;
    bool operator==(const Mark&) const = default;
  };
  struct MarkHash {
    std::size_t operator()(const Mark& m) const noexcept { return m.id ^ (m.fingerprint * 0x9e3779b97f4a7c15ULL); }
  };
  static std::uint64_t id_key(std::string_view id);

  std::unordered_set<std::uint64_t> ids_;
  std::unordered_set<Mark, MarkHash> marks_;
};

// take_input_items()
//
// Takes `items` in as above, against `sessions` (for references) and
// `history`, the messages of the history the route continues (empty: it
// continues none). Fails with the first refusal of step 1, 2 or 3; `items`
// is then unchanged by steps 2 and 3 and may be changed by step 1. Step 3
// costs one pass over the ids when no id repeats (the usual case), and one
// sort of the items whose ids repeat when some do.
[[nodiscard]] std::expected<void, InputRefusal> take_input_items(std::vector<json::Value>& items,
                                                                 const SessionStore& sessions,
                                                                 const std::vector<ChatMessage>& history = {});

// repeated_ids()
//
// The string ids that more than one item of `items` has, sorted, each once
// (views into `items`). Empty in the usual case, cheaply: no fingerprint is
// made.
[[nodiscard]] std::vector<std::string_view> repeated_ids(const std::vector<json::Value>& items);

}  // namespace morlith::translate
