// File: http/client_auth.hpp
//
// The client-authentication guard: every request but "GET /v1" and
// "GET /health" (any method, exact paths) must carry the configured client
// key in its first "Authorization" field, as "Bearer <key>", "bearer <key>"
// or the bare key, with spaces or tabs around the key allowed. Refusals get
// 401 and a fixed JSON error body; nothing is logged. An empty key turns the
// check off.
//
// Example:
//   router.add_guard(http::client_auth_guard(key));
//   authorization_matches("Bearer sk-1", "sk-1");   // true
//   authorization_matches("BEARER sk-1", "sk-1");   // false
//
// See local_only.hpp for the guard that keeps non-local callers out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace morlith::http {

// The body of every 401 answer of the guard.
inline constexpr std::string_view kInvalidApiKeyBody =
    R"({"error":{"code":"invalid_api_key","message":"Missing or invalid Authorization header","type":"invalid_request_error"}})";

// authorization_matches()
//
// True when `header_value`, after dropping a leading "Bearer " or "bearer "
// (only from values of 7 or more bytes) and trimming spaces and tabs at both
// ends, equals `expected` byte for byte. `expected` is used untrimmed. The
// comparison takes the same time for every value of the same length as
// `expected`. Does not check the allowed bytes (see require_client_auth()).
[[nodiscard]] bool authorization_matches(std::string_view header_value, std::string_view expected) noexcept;

// require_client_auth()
//
// Screens `request` against `client_api_key`: nothing to let it pass, or the
// 401 answer. Passes "/v1" and "/health" (exact paths), and everything when
// the key is empty. Refuses a missing header, a value holding any byte other
// than tab or 0x20..0x7E, and a value that does not match. Thread-safe.
[[nodiscard]] std::optional<Response> require_client_auth(const Request& request,
                                                          std::string_view client_api_key);

// client_auth_guard()
//
// require_client_auth() over a shared copy of `client_api_key`, as a router
// guard.
[[nodiscard]] Guard client_auth_guard(std::shared_ptr<const std::string> client_api_key);

}  // namespace morlith::http
