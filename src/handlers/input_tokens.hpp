// File: handlers/input_tokens.hpp
//
// POST "/v1/responses/input_tokens": how many tokens a create-response
// body's text would take, counted locally with count_tokens()
// (tokenizer/count_tokens.hpp). Answers {"input_tokens": n, "object":
// "response.input_tokens"}, n >= 1. Nothing is sent upstream, looked up,
// logged or stored.
//
// What is counted (input_token_text()):
//   - a body that decodes as a create-response request: its `instructions`
//     (else `system`) and a line feed when there is one, then the input: a
//     plain text as it is, a list as its compact JSON text (object keys
//     sorted; an absent input is "[]"), with the request's model;
//   - any other JSON body (no "model", a wrong field type, a list, ...):
//     its own compact JSON text, with its "model" when that is a string,
//     else "gpt-4o";
//   - a body that is not JSON: refused with 422.
// Tools, reasoning and text settings are not counted.
//
// Example:
//   input_token_text(R"({"model":"m","instructions":"I","input":"T"})");
//       // {.model = "m", .text = "I\nT"}
//   input_token_text(R"({"input":"T"})");
//       // {.model = "gpt-4o", .text = R"({"input":"T"})"}
//
// Thread safety: pure functions of their arguments; counts may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "http/router.hpp"

namespace morlith::handlers {

// The model used for a JSON body that names none.
inline constexpr std::string_view kDefaultTokenModel = "gpt-4o";

// The model and the text that an input-token body is counted as.
struct TokenCountInput {
  std::string model;
  std::string text;

  bool operator==(const TokenCountInput&) const = default;
};

// input_token_text()
//
// The model and text of `body` as described above. Fails only when `body`
// is not one JSON value; the error is the JSON reader's message for it
// (naming what failed with its line and column).
[[nodiscard]] std::expected<TokenCountInput, std::string> input_token_text(std::string_view body);

// handle_input_tokens()
//
// 200 with the count of input_token_text(body), or 422 with its error as
// plain text. The count runs on the blocking pool (a long text costs CPU in
// proportion to its length, and the first count of an encoding reads its
// rank file); the awaiting coroutine resumes on its own executor.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_input_tokens(std::string body);

// input_tokens_handler(): the route handler; reads the buffered body
// whatever its content type.
[[nodiscard]] http::Handler input_tokens_handler();

}  // namespace morlith::handlers
