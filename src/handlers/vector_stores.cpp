/*
 * Turns HTTP requests into calls on a shared vector-store registry and turns the registry's
 * results into responses. Handlers that only read take a const registry and answer at once on the
 * calling coroutine. Handlers that change it first decode their typed JSON body, then hand the
 * registry call to change(), which runs it on the blocking pool and awaits its result.
 * wire_vector_store_routes binds every handler into RouteHandlers, with a shared registry pointer,
 * a seconds clock and the path parameters taken from the request.
 */
#include "handlers/vector_stores.hpp"

#include <string>
#include <utility>

#include "common/clock.hpp"
#include "handlers/json_body.hpp"
#include "runtime/blocking_pool.hpp"
#include "vector_stores/requests.hpp"

namespace morlith::handlers {
namespace {

namespace asio = boost::asio;
using vector_stores::ObjectResult;
using vector_stores::VectorStoreRegistry;

// A failed result becomes the response its own error builds; a successful one is serialized
// through json_answer.
http::Response answer(const ObjectResult& result) {
  if (!result) return result.error().into_response();
  return json_answer(*result);
}

// Runs a changing registry operation (it writes the snapshot) off the lane.
template <class F>
asio::awaitable<http::Response> change(F operation) {
  // The operation moves into runtime::run_blocking, and this coroutine resumes with its
  // ObjectResult, which answer() then maps to a response.
  co_return answer(co_await runtime::run_blocking(std::move(operation)));
}

}  // namespace

// The listing has no error branch, so it goes straight to json_answer rather than through
// answer().
http::Response handle_list_vector_stores(const VectorStoreRegistry& registry) { return json_answer(registry.list()); }

asio::awaitable<http::Response> handle_create_vector_store(VectorStoreRegistry& registry,
                                                           const http::Request& request, std::uint64_t now) {
  auto body = read_json_body(request, &vector_stores::CreateVectorStoreRequest::decode);
  // A rejected body's error is already the refusal response, so it is returned before the registry
  // is touched.
  if (!body) co_return std::move(body.error());
  // A request without metadata gets an empty JSON object instead of nothing.
  json::Value metadata = body->metadata ? std::move(*body->metadata) : json::Value::object();
  // The lambda captures by reference; body, registry and now live in this coroutine's frame, which
  // stays suspended until the blocking call returns, so the references stay valid while the pool
  // runs it.
  co_return co_await change([&] {
    return registry.create(std::move(body->name), std::move(body->file_ids), std::move(metadata), now);
  });
}

// Reads run inline on the request's coroutine and skip the blocking pool that change() uses.
http::Response handle_get_vector_store(const VectorStoreRegistry& registry, std::string_view store_id) {
  return answer(registry.get(store_id));
}

// store_id is captured by reference; it is a parameter of this coroutine, which stays suspended
// for the whole blocking call.
asio::awaitable<http::Response> handle_delete_vector_store(VectorStoreRegistry& registry, std::string_view store_id) {
  co_return co_await change([&] { return registry.remove(store_id); });
}

http::Response handle_list_vector_store_files(const VectorStoreRegistry& registry, std::string_view store_id) {
  return answer(registry.list_files(store_id));
}

asio::awaitable<http::Response> handle_create_vector_store_file(VectorStoreRegistry& registry,
                                                                const http::Request& request,
                                                                std::string_view store_id) {
  auto body = read_json_body(request, &vector_stores::CreateVectorStoreFileRequest::decode);
  if (!body) co_return std::move(body.error());
  // Only the decoded file_id is passed on; any other body fields are not used here.
  co_return co_await change([&] { return registry.add_file(store_id, body->file_id); });
}

http::Response handle_get_vector_store_file(const VectorStoreRegistry& registry, std::string_view store_id,
                                            std::string_view file_id) {
  return answer(registry.get_file(store_id, file_id));
}

asio::awaitable<http::Response> handle_delete_vector_store_file(VectorStoreRegistry& registry,
                                                                std::string_view store_id,
                                                                std::string_view file_id) {
  co_return co_await change([&] { return registry.delete_file(store_id, file_id); });
}

asio::awaitable<http::Response> handle_create_vector_store_file_batch(VectorStoreRegistry& registry,
                                                                      const http::Request& request,
                                                                      std::string_view store_id, std::uint64_t now) {
  auto body = read_json_body(request, &vector_stores::CreateVectorStoreFileBatchRequest::decode);
  if (!body) co_return std::move(body.error());
  // The file id list moves into the registry, and the batch is stamped with the caller's clock
  // reading.
  co_return co_await change([&] { return registry.create_batch(store_id, std::move(body->file_ids), now); });
}

http::Response handle_get_vector_store_file_batch(const VectorStoreRegistry& registry, std::string_view store_id,
                                                  std::string_view batch_id) {
  return answer(registry.get_batch(store_id, batch_id));
}

asio::awaitable<http::Response> handle_cancel_vector_store_file_batch(VectorStoreRegistry& registry,
                                                                      std::string_view store_id,
                                                                      std::string_view batch_id) {
  // The cancel route takes no body, so it goes straight to change().
  co_return co_await change([&] { return registry.cancel_batch(store_id, batch_id); });
}

http::Response handle_list_vector_store_file_batch_files(const VectorStoreRegistry& registry,
                                                         std::string_view store_id, std::string_view batch_id) {
  return answer(registry.list_batch_files(store_id, batch_id));
}

void wire_vector_store_routes(RouteHandlers& handlers, std::shared_ptr<VectorStoreRegistry> registry,
                              SecondsClock clock) {
  // An empty clock is replaced by the system clock, so the creating routes can call clock()
  // without checking it.
  if (!clock) clock = unix_now_secs;
  using Request = http::Request;
  using Reply = asio::awaitable<http::Response>;
  // Each lambda holds its own copy of the shared_ptr, so the registry lives at least as long as
  // any wired handler.
  handlers.handle_list_vector_stores = [registry](Request&) -> Reply {
    co_return handle_list_vector_stores(*registry);
  };
  // The clock is read once per request, before the body is decoded, and that value stamps the new
  // store.
  handlers.handle_create_vector_store = [registry, clock](Request& r) -> Reply {
    co_return co_await handle_create_vector_store(*registry, r, clock());
  };
  handlers.handle_get_vector_store = [registry](Request& r) -> Reply {
    // A missing path parameter becomes an empty id, and the registry's own answer for that id is
    // returned.
    co_return handle_get_vector_store(*registry, r.param("vector_store_id").value_or(""));
  };
  handlers.handle_delete_vector_store = [registry](Request& r) -> Reply {
    co_return co_await handle_delete_vector_store(*registry, r.param("vector_store_id").value_or(""));
  };
  handlers.handle_list_vector_store_files = [registry](Request& r) -> Reply {
    co_return handle_list_vector_store_files(*registry, r.param("vector_store_id").value_or(""));
  };
  handlers.handle_create_vector_store_file = [registry](Request& r) -> Reply {
    co_return co_await handle_create_vector_store_file(*registry, r, r.param("vector_store_id").value_or(""));
  };
  handlers.handle_get_vector_store_file = [registry](Request& r) -> Reply {
    co_return handle_get_vector_store_file(*registry, r.param("vector_store_id").value_or(""),
                                           r.param("file_id").value_or(""));
  };
  handlers.handle_delete_vector_store_file = [registry](Request& r) -> Reply {
    co_return co_await handle_delete_vector_store_file(*registry, r.param("vector_store_id").value_or(""),
                                                       r.param("file_id").value_or(""));
  };
  // Like store creation, batch creation reads the clock once when the request arrives.
  handlers.handle_create_vector_store_file_batch = [registry, clock](Request& r) -> Reply {
    co_return co_await handle_create_vector_store_file_batch(*registry, r, r.param("vector_store_id").value_or(""),
                                                             clock());
  };
  handlers.handle_get_vector_store_file_batch = [registry](Request& r) -> Reply {
    co_return handle_get_vector_store_file_batch(*registry, r.param("vector_store_id").value_or(""),
                                                 r.param("batch_id").value_or(""));
  };
  handlers.handle_cancel_vector_store_file_batch = [registry](Request& r) -> Reply {
    co_return co_await handle_cancel_vector_store_file_batch(*registry, r.param("vector_store_id").value_or(""),
                                                             r.param("batch_id").value_or(""));
  };
  handlers.handle_list_vector_store_file_batch_files = [registry](Request& r) -> Reply {
    co_return handle_list_vector_store_file_batch_files(*registry, r.param("vector_store_id").value_or(""),
                                                        r.param("batch_id").value_or(""));
  };
}

}  // namespace morlith::handlers
