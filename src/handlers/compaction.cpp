#include "handlers/compaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "json/access.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "responses/admission.hpp"
#include "responses/request_items.hpp"
#include "translate/compaction.hpp"
#include "translate/history_items.hpp"
#include "translate/item_references.hpp"
#include "types/output.hpp"
#include "types/request.hpp"

namespace morlith::handlers {
namespace {

using responses::conversation_id_from_request;
using responses::response_input_items;

// The conversation the request continues: a previous response's turns as a
// chained request would send them, else (it keeps no history) its input
// items; else the conversation's items; else none.
std::vector<json::Value> base_items(const SessionStore& sessions, const ResponsesRequest& request) {
  if (request.previous_response_id) {
    if (const auto history = sessions.get_history(*request.previous_response_id)) {
      // Items of their own, with ids as a request's list gets them.
      ResponsesInput items;
      items.value = translate::history_items(*history);
      return response_input_items(std::move(items));
    }
    return sessions.get_input_items(*request.previous_response_id).value_or(std::vector<json::Value>{});
  }
  if (const std::optional<std::string> conversation = conversation_id_from_request(request)) {
    return sessions.get_conversation_items(*conversation);
  }
  return {};
}

// The request's own input items, as response_input_items() makes them of
// its input once its item references are resolved and its compaction items
// expanded.
std::expected<std::vector<json::Value>, http::Response> own_items(const SessionStore& sessions,
                                                                  ResponsesInput&& input) {
  if (!input.is_text()) {
    std::vector<json::Value>& items = input.items();
    if (auto resolved = translate::resolve_item_references(items, sessions); !resolved) {
      return std::unexpected(responses::item_not_found(resolved.error().id));
    }
    if (auto expanded = translate::expand_compaction_items(items); !expanded) {
      return std::unexpected(responses::unreadable_compaction(expanded.error()));
    }
  }
  return response_input_items(std::move(input));
}

// A user's message as an output item: its content as input parts.
json::Value user_message_output(const json::Value& item) {
  json::Value content = json::Value::array();
  const json::Value* given = json::member(item, "content");
  if (given && given->is_array()) {
    content = *given;
  } else {
    content.push_back({{"text", given && given->is_string() ? given->get<std::string>() : std::string()},
                       {"type", "input_text"}});
  }
  json::Value out = json::Value::object();
  out["content"] = std::move(content);
  out["id"] = item.contains("id") ? item["id"] : json::Value("");
  out["role"] = "user";
  out["status"] = "completed";
  out["type"] = "message";
  return out;
}

json::Value compacted_object(const std::string& id, const ResponsesRequest& request,
                             const std::vector<json::Value>& input) {
  json::Value object = json::Value::object();
  object["created_at"] = unix_now_secs();
  object["id"] = id;
  object["input"] = json::Value::array();
  for (const json::Value& item : input) object["input"].push_back(item);
  if (request.instructions) {
    object["instructions"] = *request.instructions;
  } else if (request.system) {
    object["instructions"] = *request.system;
  } else {
    object["instructions"] = nullptr;
  }
  object["model"] = request.model;
  object["object"] = "response.compacted";
  // What a client keeps: the user's messages, then the one item that
  // carries the whole conversation.
  object["output"] = json::Value::array();
  for (const json::Value& item : input) {
    if (translate::is_user_message(item)) object["output"].push_back(user_message_output(item));
  }
  object["output"].push_back(translate::compaction_item(input));
  object["status"] = "completed";
  // A usage object as every other response writes it: zeros, details included.
  object["usage"] = ResponsesUsage{}.to_value();
  return object;
}

}  // namespace

http::Response handle_compact_response(SessionStore& sessions, std::string_view body) {
  auto decoded = ResponsesRequest::decode(body);
  if (!decoded) return http::text(422, decoded.error().to_string());
  ResponsesRequest& request = *decoded;

  auto own = own_items(sessions, std::move(request.input));
  if (!own) return std::move(own.error());
  std::vector<json::Value> compacted = base_items(sessions, request);
  for (json::Value& item : *own) compacted.push_back(std::move(item));
  // A stored list may hold compaction items too (a conversation created
  // with one): expanded as well, so that nothing nests.
  if (auto expanded = translate::expand_compaction_items(compacted); !expanded) {
    return responses::unreadable_compaction(expanded.error());
  }

  const std::string id = SessionStore::new_id();
  json::Value object = compacted_object(id, request, compacted);
  if (request.store.value_or(true)) {
    sessions.save_input_items(id, std::move(compacted));
    sessions.save_response(id, object);
  }
  return http::json(200, json::to_string(object));
}

http::Handler compact_response_handler(std::shared_ptr<SessionStore> sessions) {
  return [sessions = std::move(sessions)](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return handle_compact_response(*sessions, request.body);
  };
}

}  // namespace morlith::handlers
