// File: translate/compaction.hpp
//
// Compaction items: a conversation folded into one input item,
//   {"encrypted_content": "<text>", "id": "cmp_<32 hex digits>", "type": "compaction"},
// that a client keeps in place of the items it stands for and sends back
// in a later request's input. Before the request is translated, each one is
// expanded in its place into the items folded into it (as item references are
// resolved: translate/item_references.hpp); from there on they are the
// request's own items: translated, stored with its response and added to
// its conversation as such.
//
// The "encrypted_content" is self-contained and not encrypted: it holds
// the items themselves, readable by anyone who decodes it, so that it
// needs nothing the gateway keeps in memory and still reads after an
// eviction or a restart. Its form is the base64 text (common/base64.hpp)
// of the compact JSON object {"items": [<item>, ...], "v": 1}, read back
// through the JSON reader with its depth limit.
//
// The compacted output lists a conversation's user messages before its
// compaction item, and clients send them back with it: on expansion the
// items before a compaction item that are folded into it too are dropped,
// so that each reaches the upstream once, in its place in the
// conversation.
//
// Example:
//   json::Value c = compaction_item(items);   // items: [u1, a1, u2, a2]
//   std::vector<json::Value> input = {u1, u2, c, u3};
//   expand_compaction_items(input);           // input: [u1, a1, u2, a2, u3]
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace morlith::translate {

// A compaction item whose content cannot be read: its "id" ("" when it has
// no string id), its position in the list it was found in, and why.
struct UnreadableCompaction {
  std::string id;
  std::size_t position = 0;
  std::string reason;
};

// is_compaction_item()
//
// Whether `item` is an object whose "type" is "compaction".
[[nodiscard]] bool is_compaction_item(const json::Value& item);

// is_user_message()
//
// Whether `item` is a user's message: an object whose "role" is "user" and
// whose "type", when present, is "message".
[[nodiscard]] bool is_user_message(const json::Value& item);

// compaction_item()
//
// A new compaction item with a fresh id ("cmp_" and 32 hex digits) that
// folds `items` in as they are. The items should not hold compaction items
// themselves (expand them first: compaction does not nest). Never fails.
[[nodiscard]] json::Value compaction_item(const std::vector<json::Value>& items);

// expand_compaction_items()
//
// Replaces, in `items`, each compaction item by the items folded into it,
// in its place. Before doing so it drops the items before it that are
// folded into it too: an item whose string "id" is the id of a folded
// item, and a user
// message without an id whose text (its string content, or the texts of
// its parts) is that of a folded user message not matched already. Items
// of other kinds, and compaction items that are not objects, stay.
//
// Fails, leaving `items` unchanged, with the first compaction item whose
// content does not read, and what it is not: an "encrypted_content" that
// is missing or not a string, not base64, not base64 of JSON within the
// depth limit, or not of the form written here (another version, no list
// of items). Nothing else is checked: content of the right form, whoever
// wrote it, is read.
[[nodiscard]] std::expected<void, UnreadableCompaction> expand_compaction_items(std::vector<json::Value>& items);

}  // namespace morlith::translate
