// File: handlers/vector_stores.hpp
//
// The vector-store endpoints over the registry (vector_stores/registry.hpp):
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
// Each calls one registry operation and answers its object (200) or its
// error (404; 500 when the snapshot could not be written). The three body
// routes read typed JSON bodies (vector_stores/requests.hpp) with the
// refusals of handlers/json_body.hpp (415, 400, 422), before anything else;
// the cancel route ignores any body. The creating routes stamp the wall
// clock's seconds; a new store without metadata gets {}. Query strings are
// ignored.
//
// Example:
//   handlers::RouteHandlers h;
//   handlers::wire_vector_store_routes(h, state->vector_stores);
//
// Thread safety: any number of requests may run these at once over one
// registry. Changes (and their snapshot writes) run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "handlers/routes.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "vector_stores/registry.hpp"

namespace morlith::handlers {

// The wall clock as the creating routes read it: whole seconds since the
// Unix epoch, 0 before it.
using SecondsClock = std::function<std::uint64_t()>;

[[nodiscard]] http::Response handle_list_vector_stores(const vector_stores::VectorStoreRegistry& registry);
[[nodiscard]] boost::asio::awaitable<http::Response> handle_create_vector_store(
    vector_stores::VectorStoreRegistry& registry, const http::Request& request, std::uint64_t now);
[[nodiscard]] http::Response handle_get_vector_store(const vector_stores::VectorStoreRegistry& registry,
                                                     std::string_view store_id);
[[nodiscard]] boost::asio::awaitable<http::Response> handle_delete_vector_store(
    vector_stores::VectorStoreRegistry& registry, std::string_view store_id);
[[nodiscard]] http::Response handle_list_vector_store_files(const vector_stores::VectorStoreRegistry& registry,
                                                            std::string_view store_id);
[[nodiscard]] boost::asio::awaitable<http::Response> handle_create_vector_store_file(
    vector_stores::VectorStoreRegistry& registry, const http::Request& request, std::string_view store_id);
[[nodiscard]] http::Response handle_get_vector_store_file(const vector_stores::VectorStoreRegistry& registry,
                                                          std::string_view store_id, std::string_view file_id);
[[nodiscard]] boost::asio::awaitable<http::Response> handle_delete_vector_store_file(
    vector_stores::VectorStoreRegistry& registry, std::string_view store_id, std::string_view file_id);
[[nodiscard]] boost::asio::awaitable<http::Response> handle_create_vector_store_file_batch(
    vector_stores::VectorStoreRegistry& registry, const http::Request& request, std::string_view store_id,
    std::uint64_t now);
[[nodiscard]] http::Response handle_get_vector_store_file_batch(const vector_stores::VectorStoreRegistry& registry,
                                                                std::string_view store_id, std::string_view batch_id);
[[nodiscard]] boost::asio::awaitable<http::Response> handle_cancel_vector_store_file_batch(
    vector_stores::VectorStoreRegistry& registry, std::string_view store_id, std::string_view batch_id);
[[nodiscard]] http::Response handle_list_vector_store_file_batch_files(
    const vector_stores::VectorStoreRegistry& registry, std::string_view store_id, std::string_view batch_id);

// wire_vector_store_routes()
//
// Sets the twelve vector-store members of `handlers` to the handlers above
// over `registry` (shared by every request), reading `clock` (the system
// clock when empty) for the creating routes.
void wire_vector_store_routes(RouteHandlers& handlers,
                              std::shared_ptr<vector_stores::VectorStoreRegistry> registry,
                              SecondsClock clock = {});

}  // namespace morlith::handlers
