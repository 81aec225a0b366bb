// File: handlers/routes.hpp
//
// The gateway's route table: the 26 paths of the HTTP API with one handler
// per method, the fallback, and the guards in front of all of them (local
// clients only, then the client key). Every handler is a member of
// RouteHandlers; a member left empty leaves its route out (tests wire only
// the routes they exercise), so wiring a handler is one assignment.
//
// Example:
//   handlers::RouteHandlers h;
//   h.handle_health = [state](http::Request&) -> asio::awaitable<http::Response> { ... };
//   h.handle_fallback = handlers::handle_fallback;
//   auto router = handlers::build_router(std::move(h), client_api_key);  // std::expected
//
// The table, in registration order (":name" matches one path segment):
//   POST   /v1/responses                              handle_responses
//   POST   /v1/responses/compact                      handle_compact_response
//   POST   /v1/responses/input_tokens                 handle_input_tokens
//   GET    /v1/responses/:response_id                 handle_get_response
//   DELETE /v1/responses/:response_id                 handle_delete_response
//   POST   /v1/responses/:response_id/cancel          handle_cancel_response
//   GET    /v1/responses/:response_id/input_items     handle_input_items
//   GET    /v1/prompts                                handle_list_prompts
//   GET    /v1/prompts/:prompt_id                     handle_get_prompt
//   GET    /v1/files                                  handle_list_files
//   POST   /v1/files                                  handle_create_file (streamed body)
//   GET    /v1/files/:file_id                         handle_get_file
//   DELETE /v1/files/:file_id                         handle_delete_file
//   GET    /v1/files/:file_id/content                 handle_get_file_content
//   GET    /v1/vector_stores                          handle_list_vector_stores
//   POST   /v1/vector_stores                          handle_create_vector_store
//   GET    /v1/vector_stores/:vector_store_id         handle_get_vector_store
//   DELETE /v1/vector_stores/:vector_store_id         handle_delete_vector_store
//   GET    /v1/vector_stores/:vector_store_id/files   handle_list_vector_store_files
//   POST   /v1/vector_stores/:vector_store_id/files   handle_create_vector_store_file
//   GET    .../files/:file_id                         handle_get_vector_store_file
//   DELETE .../files/:file_id                         handle_delete_vector_store_file
//   POST   .../file_batches                           handle_create_vector_store_file_batch
//   GET    .../file_batches/:batch_id                 handle_get_vector_store_file_batch
//   POST   .../file_batches/:batch_id/cancel          handle_cancel_vector_store_file_batch
//   GET    .../file_batches/:batch_id/files           handle_list_vector_store_file_batch_files
//   POST   /v1/conversations                          handle_create_conversation
//   GET    /v1/conversations/:conversation_id         handle_get_conversation
//   DELETE /v1/conversations/:conversation_id         handle_delete_conversation
//   GET    /v1/conversations/:conversation_id/items   handle_conversation_items
//   GET    /v1/models                                 handle_models
//   GET    /health                                    handle_health
//   GET    /v1                                        handle_v1
//   GET    /metrics                                   handle_metrics
//   anything else                                     handle_fallback
// No other method is registered; a listed path asked with another method
// gets 405.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace morlith::handlers {

struct RouteHandlers {
  http::Handler handle_responses;
  http::Handler handle_compact_response;
  http::Handler handle_input_tokens;
  http::Handler handle_get_response;
  http::Handler handle_delete_response;
  http::Handler handle_cancel_response;
  http::Handler handle_input_items;
  http::Handler handle_list_prompts;
  http::Handler handle_get_prompt;
  http::Handler handle_list_files;
  http::Handler handle_create_file;
  http::Handler handle_get_file;
  http::Handler handle_delete_file;
  http::Handler handle_get_file_content;
  http::Handler handle_list_vector_stores;
  http::Handler handle_create_vector_store;
  http::Handler handle_get_vector_store;
  http::Handler handle_delete_vector_store;
  http::Handler handle_list_vector_store_files;
  http::Handler handle_create_vector_store_file;
  http::Handler handle_get_vector_store_file;
  http::Handler handle_delete_vector_store_file;
  http::Handler handle_create_vector_store_file_batch;
  http::Handler handle_get_vector_store_file_batch;
  http::Handler handle_cancel_vector_store_file_batch;
  http::Handler handle_list_vector_store_file_batch_files;
  http::Handler handle_create_conversation;
  http::Handler handle_get_conversation;
  http::Handler handle_delete_conversation;
  http::Handler handle_conversation_items;
  http::Handler handle_models;
  http::Handler handle_health;
  http::Handler handle_v1;
  http::Handler handle_metrics;
  http::Handler handle_fallback;  // empty: 404 "not found" (plain text)
};

// add_routes()
//
// Registers the table above on `router`, in order, with the member of
// `handlers` for each method (a route whose member is empty is left out, so
// it answers as any path the router does not have), and sets the fallback. Fails when the router already holds one of these routes.
[[nodiscard]] std::expected<void, std::string> add_routes(http::Router& router, RouteHandlers handlers);

// build_router()
//
// A router with the local-client guard, then the client-key guard over
// `client_api_key` (empty or null: no key needed), then add_routes().
[[nodiscard]] std::expected<http::Router, std::string> build_router(
    RouteHandlers handlers, std::shared_ptr<const std::string> client_api_key);

}  // namespace morlith::handlers
