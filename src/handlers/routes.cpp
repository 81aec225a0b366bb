/*
 * Builds the gateway's router from a RouteHandlers record. kRoutes pairs each method and path with
 * a pointer to a handler member. add_routes() registers the members that are set and installs a
 * fallback. build_router() adds the local-only and client-auth guards before calling add_routes().
 */
#include "handlers/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <utility>

#include "http/client_auth.hpp"
#include "http/local_only.hpp"

namespace morlith::handlers {
namespace {

using http::BodyMode;
using http::Method;

// member points at a RouteHandlers field, so one table serves any handlers record; body tells the
// router whether to buffer the request body.
struct Route {
  Method method;
  std::string_view path;
  http::Handler RouteHandlers::*member;
  BodyMode body = BodyMode::kBuffered;
};

// Builds a Route with the default buffered body; an entry that needs another mode is written out
// in full.
#define MORLITH_ROUTE(method, path, name) Route{Method::method, path, &RouteHandlers::name}


// Only POST /v1/files is registered with a streamed body; every other route in the table gets its
// body buffered.
const std::array kRoutes = {
    MORLITH_ROUTE(kPost, "/v1/responses", handle_responses),
    MORLITH_ROUTE(kPost, "/v1/responses/compact", handle_compact_response),
    MORLITH_ROUTE(kPost, "/v1/responses/input_tokens", handle_input_tokens),
    MORLITH_ROUTE(kGet, "/v1/responses/:response_id", handle_get_response),
    MORLITH_ROUTE(kDelete, "/v1/responses/:response_id", handle_delete_response),
    MORLITH_ROUTE(kPost, "/v1/responses/:response_id/cancel", handle_cancel_response),
    MORLITH_ROUTE(kGet, "/v1/responses/:response_id/input_items", handle_input_items),
    MORLITH_ROUTE(kGet, "/v1/prompts", handle_list_prompts),
    MORLITH_ROUTE(kGet, "/v1/prompts/:prompt_id", handle_get_prompt),
    MORLITH_ROUTE(kGet, "/v1/files", handle_list_files),
    Route{Method::kPost, "/v1/files", &RouteHandlers::handle_create_file, BodyMode::kStreamed},
    MORLITH_ROUTE(kGet, "/v1/files/:file_id", handle_get_file),
    MORLITH_ROUTE(kDelete, "/v1/files/:file_id", handle_delete_file),
    MORLITH_ROUTE(kGet, "/v1/files/:file_id/content", handle_get_file_content),
    MORLITH_ROUTE(kGet, "/v1/vector_stores", handle_list_vector_stores),
    MORLITH_ROUTE(kPost, "/v1/vector_stores", handle_create_vector_store),
    MORLITH_ROUTE(kGet, "/v1/vector_stores/:vector_store_id", handle_get_vector_store),
    MORLITH_ROUTE(kDelete, "/v1/vector_stores/:vector_store_id", handle_delete_vector_store),
    MORLITH_ROUTE(kGet, "/v1/vector_stores/:vector_store_id/files", handle_list_vector_store_files),
    MORLITH_ROUTE(kPost, "/v1/vector_stores/:vector_store_id/files", handle_create_vector_store_file),
    MORLITH_ROUTE(kGet, "/v1/vector_stores/:vector_store_id/files/:file_id", handle_get_vector_store_file),
    MORLITH_ROUTE(kDelete, "/v1/vector_stores/:vector_store_id/files/:file_id", handle_delete_vector_store_file),
    MORLITH_ROUTE(kPost, "/v1/vector_stores/:vector_store_id/file_batches", handle_create_vector_store_file_batch),
    MORLITH_ROUTE(kGet, "/v1/vector_stores/:vector_store_id/file_batches/:batch_id",
                  handle_get_vector_store_file_batch),
    MORLITH_ROUTE(kPost, "/v1/vector_stores/:vector_store_id/file_batches/:batch_id/cancel",
                  handle_cancel_vector_store_file_batch),
    MORLITH_ROUTE(kGet, "/v1/vector_stores/:vector_store_id/file_batches/:batch_id/files",
                  handle_list_vector_store_file_batch_files),
    MORLITH_ROUTE(kPost, "/v1/conversations", handle_create_conversation),
    MORLITH_ROUTE(kGet, "/v1/conversations/:conversation_id", handle_get_conversation),
    MORLITH_ROUTE(kDelete, "/v1/conversations/:conversation_id", handle_delete_conversation),
    MORLITH_ROUTE(kGet, "/v1/conversations/:conversation_id/items", handle_conversation_items),
    MORLITH_ROUTE(kGet, "/v1/models", handle_models),
    MORLITH_ROUTE(kGet, "/health", handle_health),
    MORLITH_ROUTE(kGet, "/v1", handle_v1),
    MORLITH_ROUTE(kGet, "/metrics", handle_metrics),
};

#undef MORLITH_ROUTE

}  // namespace

std::expected<void, std::string> add_routes(http::Router& router, RouteHandlers handlers) {
  for (const Route& r : kRoutes) {
    // A reference into this function's own copy of handlers, so the handler can be moved into the
    // router without copying.
    http::Handler& h = handlers.*(r.member);
    // An unset member skips its route, so a caller may wire only some of the routes.
    if (!h) continue;
    auto added = router.add(r.method, r.path, std::move(h), r.body);
    // The first refusal from router.add() ends the build and is passed up unchanged; routes added
    // before it remain in the router.
    if (!added) return added;
  }
  if (handlers.handle_fallback) {
    router.set_fallback(std::move(handlers.handle_fallback));
  } else {
    // Without a caller-given fallback, any unmatched request gets a plain-text 404 "not found".
    router.set_fallback([](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::text(404, "not found");
    });
  }
  return {};
}

std::expected<http::Router, std::string> build_router(RouteHandlers handlers,
                                                      std::shared_ptr<const std::string> client_api_key) {
  http::Router router;
  // Guards are added before any route: the local-only guard first, then client authentication with
  // the shared key.
  router.add_guard(http::local_only_guard());
  router.add_guard(http::client_auth_guard(std::move(client_api_key)));
  auto added = add_routes(router, std::move(handlers));
  // On a refused route the partly built router is dropped and only the message is returned.
  if (!added) return std::unexpected(std::move(added.error()));
  return router;
}

}  // namespace morlith::handlers
