/*
 * Exercises the router: a sample table of method and path patterns with ":name" parameters and a
 * fallback, matched against many requests, and patterns it refuses without changing the table. It
 * also covers matching without a fallback and guards that screen a request before routing.
 * describe turns each RouteMatch into one comparable string: the 405 Allow list, or the matched
 * handler's name plus its parameters.
 */
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

namespace morlith::http {
namespace {

// Each handler answers its own name as its body, which is how describe tells handlers apart.
Handler named(std::string name) {
  return [name](Request&) -> boost::asio::awaitable<Response> { co_return text(200, name); };
}

// "name" of the matched handler with its parameters, "405 <allow>", or
// "fallback".
std::string describe(const RouteMatch& m) {
  // A wrong-method match is reported by its Allow list, for example "405 GET, HEAD, DELETE",
  // before any handler check.
  if (m.kind == RouteMatch::Kind::kMethodNotAllowed) return "405 " + m.allow;
  // Only a match with no fallback gives "none".
  if (!m.handler) return "none";
  boost::asio::io_context io;
  Request req;
  // The handler is a coroutine: co_spawn with use_future and io.run() drive it to the end on this
  // thread, and get() rethrows anything it threw.
  auto fut = boost::asio::co_spawn(io, (*m.handler)(req), boost::asio::use_future);
  io.run();
  std::string out = fut.get().body;
  // Parameters are appended in the order the match returns them, for example vector_store_id
  // before file_id.
  for (const auto& [k, v] : m.params) out += " " + k + "=" + v;
  return out;
}

Router sample() {
  Router r;
  // ASSERT_TRUE cannot be used in a function returning a value, so a refused route here is only
  // reported.
  EXPECT_TRUE(r.add(Method::kPost, "/v1/responses", named("create")));
  EXPECT_TRUE(r.add(Method::kPost, "/v1/responses/compact", named("compact")));
  // GET and DELETE share one pattern, which keeps the parameter name response_id at that position.
  EXPECT_TRUE(r.add(Method::kGet, "/v1/responses/:response_id", named("get")));
  EXPECT_TRUE(r.add(Method::kDelete, "/v1/responses/:response_id", named("delete")));
  EXPECT_TRUE(r.add(Method::kPost, "/v1/responses/:response_id/cancel", named("cancel")));
  EXPECT_TRUE(r.add(Method::kGet, "/v1/vector_stores/:vector_store_id/files/:file_id", named("vs_file")));
  EXPECT_TRUE(r.add(Method::kGet, "/v1", named("v1")));
  EXPECT_TRUE(r.add(Method::kGet, "/", named("root")));
  r.set_fallback(named("fallback"));
  return r;
}

TEST(Router, MatchesMethodAndSegments) {
  const Router r = sample();
  struct Case {
    Method method;
    std::string_view path;
    std::string_view want;
  };
  // HEAD runs the GET handler, and HEAD is listed in Allow beside GET. "/v1/", "/v1/responses/"
  // and "/v1//responses" reach the fallback because an empty segment matches neither a literal nor
  // a parameter. The unnamed kOther method still gets a 405.
  const Case cases[] = {
      {Method::kPost, "/v1/responses", "create"},
      {Method::kPost, "/v1/responses/compact", "compact"},
      // The literal segment wins: GET on it is a wrong method, not an id.
      {Method::kGet, "/v1/responses/compact", "405 POST"},
      {Method::kGet, "/v1/responses/resp_1", "get response_id=resp_1"},
      {Method::kDelete, "/v1/responses/resp_1", "delete response_id=resp_1"},
      {Method::kPut, "/v1/responses/resp_1", "405 GET, HEAD, DELETE"},
      {Method::kHead, "/v1/responses/resp_1", "get response_id=resp_1"},
      // The literal branch leads nowhere, so the parameter branch is tried.
      {Method::kPost, "/v1/responses/compact/cancel", "cancel response_id=compact"},
      {Method::kGet, "/v1/vector_stores/vs_1/files/f_2", "vs_file vector_store_id=vs_1 file_id=f_2"},
      {Method::kGet, "/v1", "v1"},
      {Method::kGet, "/", "root"},
      {Method::kGet, "/v1/", "fallback"},
      {Method::kGet, "/v1/responses/", "fallback"},    // a parameter needs a non-empty segment
      {Method::kGet, "/v1//responses", "fallback"},
      {Method::kGet, "/v1/responses/a/b", "fallback"},
      {Method::kPost, "/v1/nope", "fallback"},
      {Method::kOther, "/v1/responses", "405 POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(describe(r.match(c.method, c.path)), c.want);
  }
}

TEST(Router, RejectsBadPatternsAndLeavesTableUnchanged) {
  Router r = sample();
  struct Case {
    Method method;
    std::string_view pattern;
  };
  // Each case is refused: no leading slash, a parameter with no name, a duplicate route, and a
  // different name at a parameter position already named.
  const Case bad[] = {
      {Method::kGet, "v1/no_slash"},
      {Method::kGet, "/v1/files/:"},
      {Method::kPost, "/v1/responses"},             // registered twice
      {Method::kGet, "/v1/responses/:other_name"},  // conflicts with :response_id
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.pattern);
    EXPECT_FALSE(r.add(c.method, c.pattern, named("x")));
  }
  // After every refusal, the routes added before still match as they did.
  EXPECT_EQ(describe(r.match(Method::kPost, "/v1/responses")), "create");
  EXPECT_EQ(describe(r.match(Method::kGet, "/v1/responses/r")), "get response_id=r");
}

TEST(Router, WithoutFallbackUnknownPathsHaveNoHandler) {
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/a", named("a")));
  const RouteMatch m = r.match(Method::kGet, "/b");
  // Without a fallback the result is kNotFound with a null handler, which describe would show as
  // "none".
  EXPECT_EQ(m.kind, RouteMatch::Kind::kNotFound);
  EXPECT_EQ(m.handler, nullptr);
}

TEST(Router, GuardsRunInOrderAndFirstRefusalWins) {
  Router r;
  // Counts guard calls, to show that a refusal stops the guards after it.
  int calls = 0;
  r.add_guard([&](const Request& q) -> std::optional<Response> {
    ++calls;
    if (q.path == "/one") return text(401, "first");
    return std::nullopt;
  });
  r.add_guard([&](const Request&) -> std::optional<Response> {
    ++calls;
    return text(403, "second");
  });
  Request q;
  q.path = "/one";
  // "/one": the first guard refuses, so the second never runs and the count is 1. "/two": the
  // first passes and the second refuses, so the count reaches 3.
  EXPECT_EQ(r.screen(q)->body, "first");
  EXPECT_EQ(calls, 1);
  q.path = "/two";
  EXPECT_EQ(r.screen(q)->body, "second");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace morlith::http
