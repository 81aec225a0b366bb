// File: translate/input_entry.hpp
//
// take_input_items(): the one way in for the input items of every route
// that takes them (create, compact, conversation create, input-token
// count), in this order:
//   1. item references become the items they name
//      (translate/item_references.hpp);
//   2. compaction items become the items they carry, in their place
//      (translate/compaction.hpp);
//   3. where the route continues a history (a chained request, a
//      conversation's turn, the compaction of a previous response), the
//      items that history holds already are named, so that they go once:
//      an item is held when a message of the history carries an item of
//      its "id" with the same chat form (ChatMessage::carried,
//      translate/chat_form.hpp). What the history holds is what reached
//      the model in the turns it keeps, with their answers: a failed
//      turn's input, a call the translation dropped as unanswered, and an
//      item sent again under its id with new content (an edited question)
//      are not held, and reach the model.
//
// Example:
//   std::vector<json::Value> items = ...;  // [a copy of the last answer's message, a new question]
//   auto held = take_input_items(items, sessions, history);
//   // *held == {"msg_..."}: the answer is in `history`; the question is not
//   // refused: held.error() is an UnknownItem or an UnreadableCompaction
//
// Thread-safe: each store lookup sees the store as it is then.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "session/session_store.hpp"
#include "translate/compaction.hpp"
#include "translate/item_references.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// Why an input list is not taken: an item reference to nothing stored, or a
// compaction item that does not read.
using InputRefusal = std::variant<UnknownItem, UnreadableCompaction>;

// take_input_items()
//
// Takes `items` in as above, against `sessions` (for references) and
// `history`, the messages of the history the route continues (empty: it
// continues none). Returns the ids of the held items, each once, in input
// order. Fails with the first refusal of step 1 or 2; `items` is then
// unchanged by step 2 and may be changed by step 1.
[[nodiscard]] std::expected<std::vector<std::string>, InputRefusal> take_input_items(
    std::vector<json::Value>& items, const SessionStore& sessions, const std::vector<ChatMessage>& history = {});

// held_items()
//
// Step 3 alone: the ids of those of `items` that `history` holds, each
// once, in input order.
[[nodiscard]] std::vector<std::string> held_items(const std::vector<json::Value>& items,
                                                  const std::vector<ChatMessage>& history);

}  // namespace morlith::translate
