// File: handlers/service.hpp
//
// The gateway's small service endpoints:
//   GET "/v1/models"  handle_models(): the upstream's model list passed
//                     through; any upstream failure gives the empty list
//                     {"data": [], "object": "list"} and one WARN line
//   GET "/health"     handle_health(): {"status", "uptime_secs", "version"}
//   GET "/v1"         handle_v1(): {"status": "ok"}
//   GET "/metrics"    handle_metrics(): the Prometheus text exposition
//   anything else     handle_fallback(): 404 "not found", one WARN line
//
// Example:
//   co_return co_await handle_models(*state->http_client, state->upstream_url, state->api_key);
//   handle_health(started_at);   // 200 {"status":"ok","uptime_secs":61,"version":"1.0.0"}
//
// Thread safety: every function may run on any thread; they share only
// what they are given.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morlith {
class Metrics;
namespace upstream {
class Client;
}
}  // namespace morlith

namespace morlith::handlers {

// handle_models()
//
// GETs responses::join_base(upstream_base) + "models" with `client` (bearer `api_key`
// when not empty) and answers 200 with the upstream's JSON value written
// again (keys sorted). A failed send, a status outside 200..299 or a body
// that does not read as JSON logs one WARN line ("upstream models request
// error: ...", "upstream models: status 401 Unauthorized", "upstream models
// parse error: ...") and answers 200 with the empty list. Never fails.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_models(upstream::Client& client,
                                                                   std::string upstream_base, std::string api_key);

// handle_health()
//
// 200 {"status":"ok","uptime_secs":<whole seconds from started_at to now>,
// "version":"1.0.0"}; an instant before `started_at` counts as 0.
[[nodiscard]] http::Response handle_health(std::chrono::steady_clock::time_point started_at,
                                           std::chrono::steady_clock::time_point now =
                                               std::chrono::steady_clock::now());

// handle_v1()
//
// 200 {"status":"ok"}.
[[nodiscard]] http::Response handle_v1();

// handle_metrics()
//
// 200 with Metrics::gather() and "text/plain; charset=utf-8".
[[nodiscard]] http::Response handle_metrics(const Metrics& metrics);

// handle_fallback()
//
// Logs WARN "unhandled <method> <path>" (the path without its query) and
// answers 404 "not found" as plain text.
[[nodiscard]] http::Response handle_fallback(const http::Request& request);

}  // namespace morlith::handlers
