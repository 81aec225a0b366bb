/*
 * The gateway's small service endpoints: the model list passed through from the upstream, a health
 * report with uptime, a fixed "/v1" status, the metrics text and the 404 fallback. handle_models
 * builds a GET for the upstream's models URL, adds the auth headers, sends it, checks the status,
 * reads the whole body, parses it as JSON and writes it out again. Each failing step logs one WARN
 * line and answers 200 with the empty list, so a client never sees an upstream error. The other
 * handlers run synchronously and share nothing beyond their arguments.
 */
#include "handlers/service.hpp"

#include "handlers/log.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "metrics/metrics.hpp"
#include "responses/route.hpp"
#include "upstream/client.hpp"

namespace morlith::handlers {
namespace {

using responses::join_base;
using responses::upstream_headers;

// Every failure path of handle_models answers with this, still status 200.
http::Response empty_model_list() { return http::json(200, R"({"data":[],"object":"list"})"); }

}  // namespace

boost::asio::awaitable<http::Response> handle_models(upstream::Client& client, std::string upstream_base,
                                                     std::string api_key) {
  logger().debug("GET /v1/models");
  upstream::Request request{.method = "GET", .url = join_base(upstream_base) + "models", .headers = {}, .body = {}};
  // If the headers cannot be built, the request ends before any send, and the log line names the
  // URL.
  auto headers = upstream_headers(api_key, false);
  if (!headers) {
    logger().warn("upstream models request error: {}", upstream::send_error_message(request.url));
    co_return empty_model_list();
  }
  for (auto& [name, value] : *headers) request.headers.push_back({std::move(name), std::move(value)});
  const std::string url = request.url;

  auto response = co_await client.send(std::move(request));
  if (!response) {
    logger().warn("upstream models request error: {}", response.error().message);
    co_return empty_model_list();
  }
  // An unrecognised code has an empty reason and is logged bare, for example "status 599", while
  // 401 logs as "status 401 Unauthorized".
  if (response->status < 200 || response->status > 299) {
    const std::string_view reason = upstream::canonical_reason(response->status);
    if (reason.empty()) {
      logger().warn("upstream models: status {}", response->status);
    } else {
      logger().warn("upstream models: status {} {}", response->status, reason);
    }
    co_return empty_model_list();
  }
  auto body = co_await upstream::read_all(*response->body);
  if (!body) {
    logger().warn("upstream models parse error: {}", body.error().message);
    co_return empty_model_list();
  }
  // The answer is the parsed value re-serialised, not the raw bytes, so a body that is not JSON
  // never reaches the client.
  auto value = json::parse(*body);
  if (!value) {
    logger().warn("upstream models parse error: {}", "error decoding response body");
    co_return empty_model_list();
  }
  co_return http::json(200, json::to_string(*value));
}

http::Response handle_health(std::chrono::steady_clock::time_point started_at,
                             std::chrono::steady_clock::time_point now) {
  // The clamp keeps a clock reading earlier than started_at from going negative before the
  // unsigned cast. duration_cast truncates, so 61.9 s reports 61.
  const auto elapsed = now > started_at ? now - started_at : std::chrono::steady_clock::duration::zero();
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  json::Value body = {{"status", "ok"}, {"uptime_secs", secs}, {"version", "1.0.0"}};
  return http::json(200, json::to_string(body));
}

http::Response handle_v1() { return http::json(200, R"({"status":"ok"})"); }

http::Response handle_metrics(const Metrics& metrics) {
  http::Response r = http::text(200, metrics.gather());
  // This replaces the content type that http::text() set.
  r.content_type = kMetricsContentType;
  return r;
}

http::Response handle_fallback(const http::Request& request) {
  logger().warn("unhandled {} {}", request.method_text, request.path);
  return http::text(404, "not found");
}

}  // namespace morlith::handlers
