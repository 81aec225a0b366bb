#include "main/routes.hpp"

#include <fmt/format.h>

#include "http/client_auth.hpp"
#include "http/local_only.hpp"
#include "http/response.hpp"
#include "log/log.hpp"

namespace morlith::startup {
namespace {

spdlog::logger& log() {
  static spdlog::logger& l = log::get("morlith::handlers");
  return l;
}

void must_add(http::Router& router, http::Method method, std::string_view pattern,
              http::Handler handler) {
  // The patterns are fixed: a failure here is a programming error.
  if (auto added = router.add(method, pattern, std::move(handler)); !added) {
    throw std::logic_error(added.error());
  }
}

}  // namespace

http::Router make_router(std::shared_ptr<const AppState> state) {
  http::Router router;
  router.add_guard(http::local_only_guard());
  router.add_guard(http::client_auth_guard(std::make_shared<const std::string>(state->client_api_key)));

  must_add(router, http::Method::kGet, "/health",
           [state](http::Request&) -> boost::asio::awaitable<http::Response> {
             co_return http::json(
                 200, fmt::format(R"({{"status":"ok","uptime_secs":{},"version":"1.0.0"}})",
                                  state->uptime_secs()));
           });
  must_add(router, http::Method::kGet, "/v1",
           [](http::Request&) -> boost::asio::awaitable<http::Response> {
             co_return http::json(200, R"({"status":"ok"})");
           });
  router.set_fallback([](http::Request& request) -> boost::asio::awaitable<http::Response> {
    log().warn("unhandled {} {}", request.method_text, request.path);
    co_return http::text(404, "not found");
  });
  return router;
}

}  // namespace morlith::startup
