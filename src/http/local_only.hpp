// File: http/local_only.hpp
//
// The local-client guard. The gateway serves programs on this machine only,
// so a request must name a loopback host in its "Host" field (127.0.0.1,
// localhost or [::1], with or without a port) and, when it carries "Origin"
// fields, every one must be a loopback origin (http or https to one of those
// hosts). Anything else gets 403 with a JSON error body. This keeps web pages
// in the user's browser from driving the gateway, through DNS rebinding or
// cross-site requests; native clients send no "Origin" and pass.
//
// Example:
//   router.add_guard(http::local_only_guard());
//   is_loopback_host("localhost:4444");        // true
//   is_loopback_origin("http://evil.example"); // false
//
// See client_auth.hpp for the key check that runs after this one.
#pragma once

#include <optional>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace morlith::http {

// The body of every 403 answer of the guard.
inline constexpr std::string_view kNotLocalBody =
    R"({"error":{"code":"forbidden","message":"Only local clients may use this gateway","type":"invalid_request_error"}})";

// is_loopback_host()
//
// True when `host` (a Host field value) is "127.0.0.1", "localhost" (any
// case) or "[::1]", optionally followed by ':' and a decimal port.
[[nodiscard]] bool is_loopback_host(std::string_view host) noexcept;

// is_loopback_origin()
//
// True when `origin` is "http://" or "https://" (any case) followed by a
// loopback host as is_loopback_host() accepts, and nothing else ("null" and
// origins with a path are not).
[[nodiscard]] bool is_loopback_origin(std::string_view origin) noexcept;

// require_local_client()
//
// Nothing when the request's first "Host" field is a loopback host and each
// "Origin" field a loopback origin; otherwise the 403 answer. A request
// without "Host" is refused. Thread-safe.
[[nodiscard]] std::optional<Response> require_local_client(const Request& request);

// local_only_guard()
//
// require_local_client() as a router guard.
[[nodiscard]] Guard local_only_guard();

}  // namespace morlith::http
