#include "handlers/compaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "responses/request_items.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "types/output.hpp"
#include "types/request.hpp"

namespace morlith::handlers {
namespace {

using responses::conversation_id_from_request;
using responses::response_input_items;

// The stored items the request continues from: the previous response's
// input items, else the conversation's items, else none.
std::vector<json::Value> base_items(const SessionStore& sessions, const ResponsesRequest& request) {
  if (request.previous_response_id) {
    return sessions.get_input_items(*request.previous_response_id).value_or(std::vector<json::Value>{});
  }
  if (const std::optional<std::string> conversation = conversation_id_from_request(request)) {
    return sessions.get_conversation_items(*conversation);
  }
  return {};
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
  // What the compaction produced is the combined list itself; it counts no
  // tokens.
  object["output"] = object["input"];
  object["status"] = "completed";
  // A usage object as every other response writes it: zeros, details included.
  object["usage"] = ResponsesUsage{}.to_value();
  return object;
}

}  // namespace

http::Response handle_compact_response(SessionStore& sessions, std::string_view body) {
  auto decoded = ResponsesRequest::decode(body);
  if (!decoded) return http::text(422, decoded.error().to_string());
  const ResponsesRequest& request = *decoded;

  const std::string id = SessionStore::new_id();
  std::vector<json::Value> input = base_items(sessions, request);
  for (json::Value& item : response_input_items(request.input)) input.push_back(std::move(item));
  json::Value object = compacted_object(id, request, input);

  if (request.store.value_or(true)) {
    sessions.save_input_items(id, std::move(input));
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
