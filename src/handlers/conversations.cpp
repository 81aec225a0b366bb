#include "handlers/conversations.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "handlers/item_listings.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::handlers {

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
  const json::Value request = parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();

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
  state.session_store->save_conversation(id, {});
  state.session_store->save_conversation_items(id, {});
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
