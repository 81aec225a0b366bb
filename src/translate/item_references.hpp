// File: translate/item_references.hpp
//
// resolve_item_references(): the input items that name an item the gateway
// answered earlier, {"type": "item_reference", "id": "<item id>"} or, the
// type being optional, {"id": "<item id>"}, replaced
// by that item as it is stored, before the request is translated. Clients
// that keep `store` on (the AI SDK's Responses provider among them) send
// their earlier assistant answers, reasoning and tool calls this way; once
// replaced, each is translated as the item it names.
//
// The items named are the output items of stored response objects, by the
// ids the answers announced them under (the stored objects hold the same
// ids); where several stored responses hold an id, the newest one's item
// (SessionStore::find_output_item()).
//
// Example:
//   std::vector<json::Value> items = {json::parse(R"({"type":"item_reference","id":"msg_1"})")};
//   auto resolved = resolve_item_references(items, sessions);
//   // resolved:      items[0] is the stored message item "msg_1"
//   // not resolved:  resolved.error().id == "msg_1"
//
// See session/session_store.hpp for the store's index of item ids.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "session/session_store.hpp"

namespace morlith::translate {

// A reference to an item that nothing stored holds.
struct UnknownItem {
  std::string id;
};

// resolve_item_references()
//
// Replaces, in place, each item reference with a copy of the stored output
// item that its "id" names. An item reference is an item whose "type" is
// "item_reference", or an item that has an "id" and none of the members
// "type", "role" and "content". Fails with the first id that no stored
// response holds; the items before it are then replaced already. An "id"
// that is missing or not a string names nothing (it fails as the empty
// id). Other items are left alone.
//
// Thread-safe: each lookup sees the store as it is then.
[[nodiscard]] std::expected<void, UnknownItem> resolve_item_references(std::vector<json::Value>& items,
                                                                       const SessionStore& sessions);

}  // namespace morlith::translate
