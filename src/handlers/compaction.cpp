#include "handlers/compaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "json/access.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "responses/admission.hpp"
#include "responses/prior_history.hpp"
#include "responses/request_items.hpp"
#include "translate/chat_form.hpp"
#include "translate/compaction.hpp"
#include "translate/history_items.hpp"
#include "translate/input_entry.hpp"
#include "types/output.hpp"
#include "types/request.hpp"

namespace morlith::handlers {
namespace {

using responses::conversation_id_from_request;
using responses::response_input_items;

// The items of an earlier compaction `id`, which keeps them in place of a
// history; nullopt for any other response.
std::optional<std::vector<json::Value>> compacted_items(const SessionStore& sessions, const std::string& id) {
  const std::optional<json::Value> object = sessions.get_response(id);
  const std::string* kind = object ? json::string_member(*object, "object") : nullptr;
  if (!kind || *kind != "response.compacted") return std::nullopt;
  return sessions.get_input_items(id);
}

// The turns of a previous response's history as a chained request would
// send them, with the ids of the items they carry: items of their own,
// with ids as a request's list gets them.
std::vector<json::Value> history_base(const std::vector<ChatMessage>& history) {
  ResponsesInput items;
  items.value = translate::history_items(history);
  return response_input_items(std::move(items));
}

// The request's own input items, taken in as every route takes them
// (translate/input_entry.hpp), less those `history` holds already (they
// are among the base items), as response_input_items() makes them.
std::expected<std::vector<json::Value>, http::Response> own_items(const SessionStore& sessions,
                                                                  ResponsesInput&& input,
                                                                  const std::vector<ChatMessage>& history) {
  if (!input.is_text()) {
    std::vector<json::Value>& items = input.items();
    if (auto taken = translate::take_input_items(items, sessions, history); !taken) {
      return std::unexpected(responses::input_refusal(taken.error()));
    }
    if (const translate::HeldItems held(history); !held.empty()) {
      std::erase_if(items, [&held](const json::Value& item) { return held.holds(item); });
    }
  }
  return response_input_items(std::move(input));
}

// Gives an item whose id an earlier item of `items` has, and that the
// model would read apart from every earlier one under that id (the
// history's copy of a message and its edit), a fresh id, as the history
// gives a second item under one id: sent back, the output names each of
// its items by one id. An exact copy keeps its id (the way in drops it).
void distinct_item_ids(std::vector<json::Value>& items) {
  std::unordered_map<std::string, std::vector<std::optional<std::uint64_t>>> forms;  // by id
  for (json::Value& item : items) {
    const std::string* id = json::string_member(item, "id");
    if (!id) continue;
    const std::optional<std::uint64_t> fingerprint = translate::item_fingerprint(item);
    std::vector<std::optional<std::uint64_t>>& seen = forms[*id];
    if (std::find(seen.begin(), seen.end(), fingerprint) != seen.end()) continue;  // the same item again
    if (!seen.empty() && fingerprint) {
      item["id"] = new_id("item_");
      continue;
    }
    seen.push_back(fingerprint);
  }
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
  // What a client keeps: the user's messages, then the one item the whole
  // conversation is folded into.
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

http::Response handle_compact_response(SessionStore& sessions, const responses::Answering& answering,
                                       std::string_view body) {
  auto decoded = ResponsesRequest::decode(body);
  if (!decoded) return http::text(422, decoded.error().to_string());
  ResponsesRequest& request = *decoded;

  // What the request continues: its previous response as a chain on it
  // would (and refused as such a chain is), or the items of an earlier
  // compaction; else its conversation's items.
  std::vector<ChatMessage> history;
  std::vector<json::Value> compacted;
  if (request.previous_response_id) {
    auto prior = responses::prior_history(sessions, answering, request.previous_response_id, std::nullopt);
    if (prior) {
      history = std::move(*prior);
      compacted = history_base(history);
    } else if (auto earlier = compacted_items(sessions, *request.previous_response_id)) {
      compacted = std::move(*earlier);
    } else {
      return std::move(prior.error());
    }
  } else if (const std::optional<std::string> conversation = conversation_id_from_request(request)) {
    // The conversation's history judges the input as a turn on it would.
    auto prior = responses::prior_history(sessions, answering, std::nullopt, conversation);
    if (prior) history = std::move(*prior);
    compacted = sessions.get_conversation_items(*conversation);
  }
  auto own = own_items(sessions, std::move(request.input), history);
  if (!own) return std::move(own.error());
  for (json::Value& item : *own) compacted.push_back(std::move(item));
  distinct_item_ids(compacted);

  const std::string id = SessionStore::new_id();
  json::Value object = compacted_object(id, request, compacted);
  if (request.store.value_or(true)) {
    sessions.save_input_items(id, std::move(compacted));
    sessions.save_response(id, object);
  }
  return http::json(200, json::to_string(object));
}

http::Handler compact_response_handler(std::shared_ptr<SessionStore> sessions, responses::Answering answering) {
  return [sessions = std::move(sessions),
          answering = std::move(answering)](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return handle_compact_response(*sessions, answering, request.body);
  };
}

}  // namespace morlith::handlers
