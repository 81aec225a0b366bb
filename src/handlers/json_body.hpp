// File: handlers/json_body.hpp
//
// Typed JSON request bodies, read the way every JSON route of the gateway
// rejects a bad one (plain-text answers):
//   415  the Content-Type is not JSON ("application/json" or
//        "application/<anything>+json", any case, parameters allowed);
//   400  the body is not one well-formed JSON value followed only by white
//        space (the JSON reader's message);
//   422  well-formed JSON of the wrong shape (the decoder's message).
// A body over the server's limit never gets here: the server answers 413.
//
// Example:
//   auto req = read_json_body(request, &CreateVectorStoreRequest::decode);
//   if (!req) co_return std::move(req.error());
//   ... use *req ...
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/value.hpp"

namespace morlith::handlers {

// is_json_content_type()
//
// True when `content_type` names JSON as described above.
// Example: is_json_content_type("application/json; charset=utf-8") == true
[[nodiscard]] bool is_json_content_type(std::string_view content_type) noexcept;

// json_body_refusal()
//
// The 415 or 400 answer for `request`, or nothing when its content type is
// JSON and its body well-formed JSON.
[[nodiscard]] std::optional<http::Response> json_body_refusal(const http::Request& request);

// json_shape_refusal(): the 422 answer for a decoder's `message`.
[[nodiscard]] http::Response json_shape_refusal(std::string_view message);

// read_json_body()
//
// The body of `request` decoded by `decode` (std::string_view ->
// std::expected<T, std::string>), or the refusal to answer with.
template <class Decode>
[[nodiscard]] auto read_json_body(const http::Request& request, Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode, std::string_view>::value_type, http::Response> {
  if (auto refusal = json_body_refusal(request)) return std::unexpected(std::move(*refusal));
  auto decoded = std::invoke(std::forward<Decode>(decode), std::string_view(request.body));
  if (!decoded) return std::unexpected(json_shape_refusal(decoded.error()));
  return std::move(*decoded);
}

// json_answer(): 200 with the compact text of `value` as "application/json".
[[nodiscard]] http::Response json_answer(const json::Value& value);

}  // namespace morlith::handlers
