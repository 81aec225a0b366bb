// File: handlers/input_tokens.hpp
//
// POST "/v1/responses/input_tokens": how many tokens a create-response
// body's text would take, counted locally with count_tokens()
// (tokenizer/count_tokens.hpp). Answers {"input_tokens": n, "object":
// "response.input_tokens"}, n >= 1. Nothing is sent upstream, logged or
// stored.
//
// What is counted (input_token_text()):
//   - a body that decodes as a create-response request: its `instructions`
//     (else `system`) and a line feed when there is one, then the input: a
//     plain text as it is, a list as its compact JSON text (object keys
//     sorted; an absent input is "[]"), with the request's model. The
//     items are taken in as the create route takes them
//     (translate/input_entry.hpp): an item that names a stored item by
//     reference counts as the item it names, a compaction item as the
//     items folded into it, an exact copy of an earlier item under its id
//     once; a reference to nothing stored, a compaction item that does not
//     read, or two different items under one id (unless the history of the
//     request's previous response, else of its conversation, holds all but
//     one of them) is refused with the create route's 400;
//   - any other JSON body (no "model", a wrong field type, a list, ...):
//     its own compact JSON text, with its "model" when that is a string,
//     else "gpt-4o";
//   - a body that is not JSON: refused with 422.
// Tools, reasoning and text settings are not counted.
//
// Example:
//   input_token_text(R"({"model":"m","instructions":"I","input":"T"})", sessions);
//       // {.model = "m", .text = "I\nT"}
//   input_token_text(R"({"input":"T"})", sessions);
//       // {.model = "gpt-4o", .text = R"({"input":"T"})"}
//
// Thread safety: counts may run at once; each reference lookup sees the
// store as it is then.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "http/response.hpp"
#include "http/router.hpp"
#include "session/session_store.hpp"
#include "translate/input_entry.hpp"

namespace morlith::handlers {

// The model used for a JSON body that names none.
inline constexpr std::string_view kDefaultTokenModel = "gpt-4o";

// The model and the text that an input-token body is counted as.
struct TokenCountInput {
  std::string model;
  std::string text;

  bool operator==(const TokenCountInput&) const = default;
};

// A body that is not JSON, with the JSON reader's message.
struct NotJson {
  std::string message;
};

// Why a body is not counted: it is not JSON, or its input items are
// refused as the create route refuses them.
using TokenCountError = std::variant<NotJson, translate::InputRefusal>;

// input_token_text()
//
// The model and text of `body` as described above, references resolved
// against `sessions`. Fails when `body` is not one JSON value (with the
// JSON reader's message for it, naming what failed with its line and
// column), or when a request's input items are refused (the first
// refusal).
[[nodiscard]] std::expected<TokenCountInput, TokenCountError> input_token_text(std::string_view body,
                                                                               const SessionStore& sessions);

// handle_input_tokens()
//
// 200 with the count of input_token_text(body, sessions); 422 with the
// reader's message as plain text for a body that is not JSON; for refused
// input items the create route's answer (responses::input_refusal()), such
// as 400 {"error": {"code": "invalid_request_error", "message": "Item with
// id '<id>' not found.", "param": "input", ...}}. The count runs on the blocking pool (a long text
// costs CPU in proportion to its length, and the first count of an encoding
// reads its rank file); the awaiting coroutine resumes on its own executor.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_input_tokens(const SessionStore& sessions,
                                                                         std::string body);

// input_tokens_handler(): the route handler over `sessions`; reads the
// buffered body whatever its content type.
[[nodiscard]] http::Handler input_tokens_handler(std::shared_ptr<const SessionStore> sessions);

}  // namespace morlith::handlers
