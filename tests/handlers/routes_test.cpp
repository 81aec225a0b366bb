/*
 * Tests the route table that add_routes and build_router set up. Every handler slot gets a stub
 * that answers with its own name and the path parameters it received, so the response body shows
 * which handler a method and path reached. The answer helper runs the matched handler to
 * completion on its own io_context, or reports 405 with the router's Allow text. Later tests check
 * that empty slots add no route, that registering the table twice fails, the body mode per route,
 * the Host and bearer-key screen that runs before dispatch, and the same guards end to end over a
 * real HTTP server.
 */
#include "handlers/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

#include "http/client_auth.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace morlith::handlers {
namespace {

using http::Method;

http::Handler named(std::string name) {
  return [name](http::Request& req) -> boost::asio::awaitable<http::Response> {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    co_return http::text(200, body);
  };
}

// Every handler member set to a handler that answers with its own name.
RouteHandlers all_named() {
  RouteHandlers h;
// Stringizes the member name, so each stub's body is exactly the field's identifier, which is what
// the expectation tables spell out.
#define SET(m) h.m = named(#m)
  SET(handle_responses); SET(handle_compact_response); SET(handle_input_tokens); SET(handle_get_response);
  SET(handle_delete_response); SET(handle_cancel_response); SET(handle_input_items); SET(handle_list_prompts);
  SET(handle_get_prompt); SET(handle_list_files); SET(handle_create_file); SET(handle_get_file);
  SET(handle_delete_file); SET(handle_get_file_content); SET(handle_list_vector_stores);
  SET(handle_create_vector_store); SET(handle_get_vector_store); SET(handle_delete_vector_store);
  SET(handle_list_vector_store_files); SET(handle_create_vector_store_file); SET(handle_get_vector_store_file);
  SET(handle_delete_vector_store_file); SET(handle_create_vector_store_file_batch);
  SET(handle_get_vector_store_file_batch); SET(handle_cancel_vector_store_file_batch);
  SET(handle_list_vector_store_file_batch_files); SET(handle_create_conversation); SET(handle_get_conversation);
  SET(handle_delete_conversation); SET(handle_conversation_items); SET(handle_models); SET(handle_health);
  SET(handle_v1); SET(handle_metrics); SET(handle_fallback);
#undef SET
  return h;
}

// Status and body of what the router answers for `method` `path`.
std::string answer(const http::Router& r, Method method, std::string_view path) {
  // A method-not-allowed match has no handler to run, so it returns early with the Allow list.
  // Every other kind is dereferenced as carrying a handler: with no fallback set, the router's own
  // handler answers "404 not found", as EmptyMembersLeaveTheirRoutesOut shows.
  const http::RouteMatch m = r.match(method, path);
  if (m.kind == http::RouteMatch::Kind::kMethodNotAllowed) return "405 " + m.allow;
  http::Request req;
  req.method = method;
  req.path = std::string(path);
  for (const auto& p : m.params) req.params.push_back(p);
  // A fresh io_context per call; run() returns only once the spawned coroutine has finished, so
  // fut.get() does not wait, and it rethrows anything the handler threw.
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, (*m.handler)(req), boost::asio::use_future);
  io.run();
  const http::Response resp = fut.get();
  return std::to_string(resp.status) + " " + resp.body;
}

TEST(Routes, EveryPathReachesItsHandler) {
  http::Router r;
  ASSERT_TRUE(add_routes(r, all_named()));
  struct Case {
    Method method;
    std::string_view path;
    std::string_view want;
  };
  // GET routes list HEAD in their Allow text as well. "/v1/" with a trailing slash does not match
  // "/v1", and a path one segment deeper than any route reaches the fallback rather than a 405.
  const Case cases[] = {
      {Method::kPost, "/v1/responses", "200 handle_responses"},
      {Method::kPost, "/v1/responses/compact", "200 handle_compact_response"},
      {Method::kPost, "/v1/responses/input_tokens", "200 handle_input_tokens"},
      {Method::kGet, "/v1/responses/resp_1", "200 handle_get_response response_id=resp_1"},
      {Method::kDelete, "/v1/responses/resp_1", "200 handle_delete_response response_id=resp_1"},
      {Method::kPost, "/v1/responses/resp_1/cancel", "200 handle_cancel_response response_id=resp_1"},
      {Method::kGet, "/v1/responses/resp_1/input_items", "200 handle_input_items response_id=resp_1"},
      {Method::kGet, "/v1/prompts", "200 handle_list_prompts"},
      {Method::kGet, "/v1/prompts/p", "200 handle_get_prompt prompt_id=p"},
      {Method::kGet, "/v1/files", "200 handle_list_files"},
      {Method::kPost, "/v1/files", "200 handle_create_file"},
      {Method::kGet, "/v1/files/f", "200 handle_get_file file_id=f"},
      {Method::kDelete, "/v1/files/f", "200 handle_delete_file file_id=f"},
      {Method::kGet, "/v1/files/f/content", "200 handle_get_file_content file_id=f"},
      {Method::kGet, "/v1/vector_stores", "200 handle_list_vector_stores"},
      {Method::kPost, "/v1/vector_stores", "200 handle_create_vector_store"},
      {Method::kGet, "/v1/vector_stores/vs", "200 handle_get_vector_store vector_store_id=vs"},
      {Method::kDelete, "/v1/vector_stores/vs", "200 handle_delete_vector_store vector_store_id=vs"},
      {Method::kGet, "/v1/vector_stores/vs/files", "200 handle_list_vector_store_files vector_store_id=vs"},
      {Method::kPost, "/v1/vector_stores/vs/files", "200 handle_create_vector_store_file vector_store_id=vs"},
      {Method::kGet, "/v1/vector_stores/vs/files/f",
       "200 handle_get_vector_store_file vector_store_id=vs file_id=f"},
      {Method::kDelete, "/v1/vector_stores/vs/files/f",
       "200 handle_delete_vector_store_file vector_store_id=vs file_id=f"},
      {Method::kPost, "/v1/vector_stores/vs/file_batches",
       "200 handle_create_vector_store_file_batch vector_store_id=vs"},
      {Method::kGet, "/v1/vector_stores/vs/file_batches/b",
       "200 handle_get_vector_store_file_batch vector_store_id=vs batch_id=b"},
      {Method::kPost, "/v1/vector_stores/vs/file_batches/b/cancel",
       "200 handle_cancel_vector_store_file_batch vector_store_id=vs batch_id=b"},
      {Method::kGet, "/v1/vector_stores/vs/file_batches/b/files",
       "200 handle_list_vector_store_file_batch_files vector_store_id=vs batch_id=b"},
      {Method::kPost, "/v1/conversations", "200 handle_create_conversation"},
      {Method::kGet, "/v1/conversations/c", "200 handle_get_conversation conversation_id=c"},
      {Method::kDelete, "/v1/conversations/c", "200 handle_delete_conversation conversation_id=c"},
      {Method::kGet, "/v1/conversations/c/items", "200 handle_conversation_items conversation_id=c"},
      {Method::kGet, "/v1/models", "200 handle_models"},
      {Method::kGet, "/health", "200 handle_health"},
      {Method::kGet, "/v1", "200 handle_v1"},
      {Method::kGet, "/metrics", "200 handle_metrics"},
      // Literal segments win over parameters.
      {Method::kGet, "/v1/responses/compact", "405 POST"},
      {Method::kGet, "/v1/responses/input_tokens", "405 POST"},
      // Wrong methods, unknown paths.
      {Method::kPut, "/v1/files/f", "405 GET, HEAD, DELETE"},
      {Method::kPatch, "/v1/responses", "405 POST"},
      {Method::kOptions, "/v1/models", "405 GET, HEAD"},
      {Method::kPost, "/health", "405 GET, HEAD"},
      {Method::kGet, "/v1/", "200 handle_fallback"},
      {Method::kGet, "/v2/responses", "200 handle_fallback"},
      {Method::kPost, "/v1/responses/r/input_items/x", "200 handle_fallback"},
  };
  // SCOPED_TRACE tags any failing expectation with its path, since many cases share a handler name
  // prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(answer(r, c.method, c.path), c.want);
  }
}

// Only handle_health is set and there is no fallback, so a path whose slot is empty answers 404,
// not 405: its route was never registered.
TEST(Routes, EmptyMembersLeaveTheirRoutesOut) {
  RouteHandlers h;
  h.handle_health = named("health");
  http::Router r;
  ASSERT_TRUE(add_routes(r, std::move(h)));
  EXPECT_EQ(answer(r, Method::kGet, "/health"), "200 health");
  EXPECT_EQ(answer(r, Method::kPost, "/v1/responses"), "404 not found");
  EXPECT_EQ(answer(r, Method::kGet, "/nowhere"), "404 not found");
}

// Creating a file is matched with a streamed body and creating a response with a buffered one; the
// mode comes with the match, before any handler runs.
TEST(Routes, BodyModesAndDoubleRegistration) {
  http::Router r;
  ASSERT_TRUE(add_routes(r, all_named()));
  EXPECT_EQ(r.match(Method::kPost, "/v1/files").body_mode, http::BodyMode::kStreamed);
  EXPECT_EQ(r.match(Method::kPost, "/v1/responses").body_mode, http::BodyMode::kBuffered);
  // Registering the table twice fails instead of shadowing.
  EXPECT_FALSE(add_routes(r, all_named()));
}

TEST(Routes, BuildRouterScreensEveryRequest) {
  auto r = build_router(all_named(), std::make_shared<const std::string>("k"));
  ASSERT_TRUE(r);
  http::Request req;
  req.headers = {{"Host", "127.0.0.1:4444"}};
  struct Case {
    std::string_view path;
    std::string_view authorization;  // empty: none
    std::string_view host;
    unsigned want;  // 0: admitted
  };
  const Case cases[] = {
      {"/health", "", "127.0.0.1:4444", 0},
      {"/v1", "", "localhost", 0},
      {"/v1/models", "", "127.0.0.1", 401},
      {"/v1/models", "Bearer k", "127.0.0.1", 0},
      {"/unknown", "", "127.0.0.1", 401},
      {"/health", "", "evil.example", 403},
      {"/v1/models", "Bearer k", "evil.example:4444", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.host));
    req.path = std::string(c.path);
    // Headers are replaced each round, so an Authorization header from an earlier case never
    // carries over.
    req.headers = {{"Host", std::string(c.host)}};
    if (!c.authorization.empty()) req.headers.push_back({"Authorization", std::string(c.authorization)});
    const auto refusal = r->screen(req);
    EXPECT_EQ(refusal ? refusal->status : 0u, c.want);
  }
}

}  // namespace
}  // namespace morlith::handlers

namespace morlith::handlers {
namespace {

// With the fallback removed, an unknown path with the key gets the router's 404, while without the
// key the screen answers 401 first. A wrong method with the key gets 405, and a query string does
// not stop "/v1" from matching.
TEST(Routes, GuardsOverHttpWithAndWithoutAKey) {
  RouteHandlers handlers = all_named();
  handlers.handle_fallback = nullptr;
  auto r = build_router(std::move(handlers), std::make_shared<const std::string>("sk-test"));
  ASSERT_TRUE(r);
  // The server takes the router by move; r is not used after this.
  testing::TestServer server(std::move(*r));
  struct Case {
    std::string_view method;
    std::string_view target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned want;
  };
  const std::vector<std::pair<std::string, std::string>> key = {{"Authorization", "Bearer sk-test"}};
  const Case cases[] = {
      {"POST", "/v1/responses", key, 200},
      {"POST", "/v1/responses", {}, 401},
      {"GET", "/v1/files/file_1/content", key, 200},
      {"GET", "/v1/files/file_1/content", {}, 401},
      {"GET", "/health", {}, 200},  // open
      {"GET", "/v1?x=1", {}, 200},
      {"GET", "/nowhere", key, 404},
      {"GET", "/nowhere", {}, 401},
      {"PUT", "/v1/responses", key, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const auto resp = testing::http_request(server.port(), c.method, c.target, c.headers, "");
    EXPECT_EQ(resp.status, c.want);
  }
}

}  // namespace
}  // namespace morlith::handlers
