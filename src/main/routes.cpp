/*
 * Builds the HTTP router by filling one handler slot per route from the shared application state.
 * Slots are filled either by coroutine lambdas or by the wiring helpers. The finished table and
 * the client API key then go to build_router.
 */
#include "main/routes.hpp"

#include "handlers/compaction.hpp"
#include "handlers/files.hpp"
#include "handlers/input_tokens.hpp"
#include "handlers/prompts.hpp"
#include "handlers/responses.hpp"
#include "handlers/routes.hpp"
#include "handlers/service.hpp"
#include "handlers/session_routes.hpp"
#include "handlers/vector_stores.hpp"
#include "http/response.hpp"

namespace morlith::startup {

namespace asio = boost::asio;

Result<http::Router> make_router(std::shared_ptr<const AppState> state) {
  handlers::RouteHandlers h;
  h.handle_responses = handlers::responses_handler(state);
  h.handle_compact_response = handlers::compact_response_handler(state->session_store, responses::answering_of(*state));
  h.handle_input_tokens = handlers::input_tokens_handler(state->session_store);
  // Each lambda captures the shared_ptr by value, so the state stays alive as long as the router
  // holds these handlers.
  h.handle_health = [state](http::Request&) -> asio::awaitable<http::Response> {
    co_return handlers::handle_health(state->started_at);
  };
  h.handle_v1 = [](http::Request&) -> asio::awaitable<http::Response> {
    co_return handlers::handle_v1();
  };
  h.handle_models = [state](http::Request&) -> asio::awaitable<http::Response> {
    // Awaits the upstream's model list through the shared HTTP client, using the upstream URL and
    // API key.
    co_return co_await handlers::handle_models(*state->http_client, state->upstream_url,
                                               state->api_key);
  };
  h.handle_metrics = [state](http::Request&) -> asio::awaitable<http::Response> {
    co_return handlers::handle_metrics(*state->metrics);
  };
  handlers::wire_prompt_routes(h, state->prompts_dir);
  handlers::wire_session_routes(h, state);
  handlers::wire_file_routes(h, state->files);
  handlers::wire_vector_store_routes(h, state->vector_stores);
  h.handle_fallback = [](http::Request& request) -> asio::awaitable<http::Response> {
    co_return handlers::handle_fallback(request);
  };
  auto router = handlers::build_router(std::move(h),
                                       std::make_shared<const std::string>(state->client_api_key));
  // An error from build_router is passed on through fail; on success the router is moved out of
  // the result.
  if (!router) return fail(router.error());
  return std::move(*router);
}

}  // namespace morlith::startup
