#include "handlers/input_tokens.hpp"

#include <cstdint>
#include <utility>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "runtime/blocking_pool.hpp"
#include "tokenizer/count_tokens.hpp"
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

}  // namespace

std::expected<TokenCountInput, std::string> input_token_text(std::string_view body) {
  if (auto request = ResponsesRequest::decode(body)) return request_text(std::move(*request));
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error().to_string());
  std::string model(kDefaultTokenModel);
  if (value->is_object()) {
    if (const auto named = value->find("model"); named != value->end() && named->is_string()) {
      model = named->get<std::string>();
    }
  }
  return TokenCountInput{.model = std::move(model), .text = json::to_string(*value)};
}

boost::asio::awaitable<http::Response> handle_input_tokens(std::string body) {
  auto input = input_token_text(body);
  if (!input) co_return http::text(422, std::move(input.error()));
  const std::uint32_t count =
      co_await runtime::run_blocking([&input] { return count_tokens(input->model, input->text); });
  json::Value answer = json::Value::object();
  answer["input_tokens"] = count;
  answer["object"] = "response.input_tokens";
  co_return http::json(200, json::to_string(answer));
}

http::Handler input_tokens_handler() {
  return [](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return co_await handle_input_tokens(std::move(request.body));
  };
}

}  // namespace morlith::handlers
