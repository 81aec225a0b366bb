#include "handlers/conversations.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "handlers/item_listings.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "responses/admission.hpp"
#include "responses/request_items.hpp"
#include "translate/input_entry.hpp"
#include "translate/request.hpp"
#include "types/request.hpp"

namespace morlith::handlers {
namespace {

// What a new conversation starts with: its items, as a request's input
// items are kept, and the chat history they translate to.
struct ConversationSeed {
  std::vector<json::Value> items;
  std::vector<ChatMessage> history;
};

// The seed of the body's "items" (none when absent or null). They are
// taken in as a create-response request's input list
// (translate/input_entry.hpp): an item that names a stored item by
// reference is that item, and one that names nothing stored is refused; a
// compaction item is the items folded into it, and one that does not read
// is refused; so are two different items under one id, and "items" that is
// not a list.
std::expected<ConversationSeed, http::Response> conversation_seed(json::Value& body, const SessionStore& sessions) {
  ConversationSeed seed;
  auto given = body.find("items");
  if (given == body.end() || given->is_null()) return seed;
  if (!given->is_array()) {
    return std::unexpected(responses::invalid_request("items", "Invalid type for 'items': expected an array."));
  }
  ResponsesRequest request;
  std::vector<json::Value>& items = request.input.items();
  items.reserve(given->size());
  for (json::Value& item : *given) items.push_back(std::move(item));
  if (auto taken = translate::take_input_items(items, sessions); !taken) {
    return std::unexpected(responses::input_refusal(taken.error(), "items"));
  }
  // The history marks each message with the ids the items are kept under.
  // Only the messages are translated: the settings (system message, model,
  // reasoning) are those of the turns that follow.
  translate::InputIds ids{.mark = true, .item_ids = responses::kept_item_ids(request.input)};
  seed.history = translate::to_chat_request(request, {}, sessions, {}, false, ids).request.messages;
  seed.items = responses::response_input_items(std::move(request.input), ids.item_ids);
  return seed;
}

}  // namespace

http::Response conversation_not_found(std::string_view conversation_id) {
  json::Value body = {{"error",
                       {{"code", "not_found"},
                        {"message", fmt::format("No conversation found with id {}", conversation_id)},
                        {"param", "conversation_id"},
                        {"type", "invalid_request_error"}}}};
  return http::json(404, json::to_string(body));
}

http::Response handle_create_conversation(const AppState& state, std::string_view body, std::uint64_t created_at) {
  auto parsed = json::parse(body);
  json::Value request = parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();
  auto seed = conversation_seed(request, *state.session_store);
  if (!seed) return std::move(seed.error());

  std::string id;
  if (auto given = request.find("id"); given != request.end() && given->is_string()) {
    id = given->get<std::string>();
  }
  if (id.empty()) id = new_id("conv_");

  auto metadata = request.find("metadata");
  ConversationInfo info{created_at, metadata != request.end() ? *metadata : json::Value::object()};
  json::Value answer = {
      {"created_at", info.created_at}, {"id", id}, {"metadata", info.metadata}, {"object", "conversation"}};
  // The info goes first: the saves keep it.
  state.session_store->save_conversation_info(id, std::move(info));
  state.session_store->save_conversation(id, std::move(seed->history));
  state.session_store->save_conversation_items(id, std::move(seed->items));
  return http::json(200, json::to_string(answer));
}

http::Response handle_get_conversation(const AppState& state, std::string_view conversation_id) {
  const std::string id(conversation_id);
  if (!state.session_store->conversation_exists(id)) return conversation_not_found(conversation_id);
  ConversationInfo info = state.session_store->get_conversation_info(id).value_or(ConversationInfo{});
  json::Value answer = {
      {"created_at", info.created_at}, {"id", id}, {"metadata", std::move(info.metadata)}, {"object", "conversation"}};
  return http::json(200, json::to_string(answer));
}

http::Response handle_delete_conversation(const AppState& state, std::string_view conversation_id) {
  const std::string id(conversation_id);
  if (!state.session_store->delete_conversation(id)) return conversation_not_found(conversation_id);
  json::Value answer = {{"deleted", true}, {"id", id}, {"object", "conversation.deleted"}};
  return http::json(200, json::to_string(answer));
}

http::Response handle_conversation_items(const AppState& state, std::string_view conversation_id,
                                         const InputItemsQuery& query) {
  const std::string id(conversation_id);
  if (!state.session_store->conversation_exists(id)) return conversation_not_found(conversation_id);
  return list_items_response(state.session_store->get_conversation_items(id), query, "conversation item");
}

}  // namespace morlith::handlers
