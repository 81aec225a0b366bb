#include "handlers/input_tokens.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "responses/admission.hpp"
#include "responses/request_items.hpp"
#include "runtime/blocking_pool.hpp"
#include "tokenizer/count_tokens.hpp"
#include "translate/input_entry.hpp"
#include "types/request.hpp"

namespace morlith::handlers {
namespace {

TokenCountInput request_text(ResponsesRequest request) {
  TokenCountInput out{.model = std::move(request.model), .text = {}};
  if (request.instructions) {
    out.text = *request.instructions + "\n";
  } else if (request.system) {
    out.text = *request.system + "\n";
  }
  if (request.input.is_text()) {
    out.text += request.input.text();
  } else {
    json::Value items = json::Value::array();
    for (json::Value& item : request.input.items()) items.push_back(std::move(item));
    out.text += json::to_string(items);
  }
  return out;
}

// The history the request names, which judges its items as a turn on it
// would: its previous response's, else its conversation's; none when it
// names neither, or none is kept (a count refuses nothing for that).
std::vector<ChatMessage> named_history(const SessionStore& sessions, const ResponsesRequest& request) {
  std::optional<std::vector<ChatMessage>> kept;
  if (request.previous_response_id) {
    kept = sessions.get_history(*request.previous_response_id);
  } else if (const std::optional<std::string> conversation = responses::conversation_id_from_request(request)) {
    kept = sessions.get_conversation(*conversation);
  }
  return kept ? std::move(*kept) : std::vector<ChatMessage>();
}

}  // namespace

std::expected<TokenCountInput, TokenCountError> input_token_text(std::string_view body,
                                                                 const SessionStore& sessions) {
  if (auto request = ResponsesRequest::decode(body)) {
    // The items the create route would take in: a reference is the item it
    // names, a compaction item the items folded into it, and an item under
    // an id that another has is judged against the history the request
    // names.
    if (!request->input.is_text()) {
      const std::vector<ChatMessage> history = named_history(sessions, *request);
      if (auto taken = translate::take_input_items(request->input.items(), sessions, history); !taken) {
        return std::unexpected(TokenCountError{std::move(taken.error())});
      }
    }
    return request_text(std::move(*request));
  }
  auto value = json::parse(body);
  if (!value) return std::unexpected(TokenCountError{NotJson{value.error().to_string()}});
  std::string model(kDefaultTokenModel);
  if (value->is_object()) {
    if (const auto named = value->find("model"); named != value->end() && named->is_string()) {
      model = named->get<std::string>();
    }
  }
  return TokenCountInput{.model = std::move(model), .text = json::to_string(*value)};
}

boost::asio::awaitable<http::Response> handle_input_tokens(const SessionStore& sessions, std::string body) {
  auto input = input_token_text(body, sessions);
  if (!input) {
    if (auto* not_json = std::get_if<NotJson>(&input.error())) co_return http::text(422, std::move(not_json->message));
    co_return responses::input_refusal(std::get<translate::InputRefusal>(input.error()));
  }
  const std::uint32_t count =
      co_await runtime::run_blocking([&input] { return count_tokens(input->model, input->text); });
  json::Value answer = json::Value::object();
  answer["input_tokens"] = count;
  answer["object"] = "response.input_tokens";
  co_return http::json(200, json::to_string(answer));
}

http::Handler input_tokens_handler(std::shared_ptr<const SessionStore> sessions) {
  return [sessions = std::move(sessions)](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return co_await handle_input_tokens(*sessions, std::move(request.body));
  };
}

}  // namespace morlith::handlers
