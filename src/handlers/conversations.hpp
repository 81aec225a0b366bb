// File: handlers/conversations.hpp
//
// The conversation routes, over the conversations kept in the session
// store (a chat history, an item list and the ConversationInfo under one
// id; no conversation object is stored):
//
//   POST   /v1/conversations                          handle_create_conversation()
//   GET    /v1/conversations/:conversation_id         handle_get_conversation()
//   DELETE /v1/conversations/:conversation_id         handle_delete_conversation()
//   GET    /v1/conversations/:conversation_id/items   handle_conversation_items()
//
// Example:
//   handle_create_conversation(state, R"({"metadata":{"k":"v"}})", unix_now_secs());
//   // 200 {"created_at":...,"id":"conv_...","metadata":{"k":"v"},"object":"conversation"}
//   handle_create_conversation(state, R"({"items":[{"role":"user","content":"hi"}]})", unix_now_secs());
//   // its items: [{"content":"hi","id":"item_0","role":"user"}]
//
// Thread safety: each handler makes single, atomic store calls and holds no
// lock between them; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app_state.hpp"
#include "handlers/query.hpp"
#include "http/response.hpp"

namespace morlith::handlers {

// conversation_not_found()
//
// Status 404, {"error":{"code":"not_found","message":"No conversation found
// with id <id>","param":"conversation_id","type":"invalid_request_error"}}.
[[nodiscard]] http::Response conversation_not_found(std::string_view conversation_id);

// handle_create_conversation()
//
// `body` is read as JSON; anything that is not a JSON object counts as {}.
// A non-empty string "id" becomes the conversation id as it is, else a new
// "conv_" id is made. The id's items become the body's "items" (none when
// absent or null), taken in as a create-response request's input list
// (translate/input_entry.hpp): an item reference is the stored item it
// names, a compaction item the items it carries, in its place; ids given
// as its input items get them. Its history becomes the chat messages those
// items translate to, each marked with the items it carries, so the first
// turn on it reaches the model after them, and an item of them sent again
// reaches it once. Both replace what the id held. Answers 200
// {"created_at": created_at, "id", "metadata": the body's "metadata" as
// given ({} when absent), "object": "conversation"}; the time and the
// metadata are kept with the conversation. A reference to nothing stored
// answers 400 (invalid_request_error, param "items", "Item with id '<id>'
// not found."), a compaction item that does not read 400 ("Compaction item
// ... cannot be read: ..."), and "items" that is not a list 400 as well;
// nothing is created then.
[[nodiscard]] http::Response handle_create_conversation(const AppState& state, std::string_view body,
                                                        std::uint64_t created_at);

// handle_get_conversation()
//
// 200 {"created_at","id","metadata","object":"conversation"} when the
// conversation exists (the time and metadata it was created with; for one
// a request made, its first use and {}), else conversation_not_found().
[[nodiscard]] http::Response handle_get_conversation(const AppState& state, std::string_view conversation_id);

// handle_delete_conversation()
//
// Removes the history and the items of the id; 200 {"deleted":true,"id",
// "object":"conversation.deleted"} when either existed, else
// conversation_not_found().
[[nodiscard]] http::Response handle_delete_conversation(const AppState& state, std::string_view conversation_id);

// handle_conversation_items()
//
// conversation_not_found() for an unknown conversation (before the query is
// looked at); otherwise its items paged with list_items_response() as
// "conversation item".
[[nodiscard]] http::Response handle_conversation_items(const AppState& state, std::string_view conversation_id,
                                                       const InputItemsQuery& query);

}  // namespace morlith::handlers
