/*
 * Tests the client-key guard at three levels. authorization_matches is checked on raw header
 * values, require_client_auth on its refusal of bytes outside visible ASCII, and the guard itself
 * is mounted on a Router behind TestServer and reached over real connections. guarded_router adds
 * handlers that echo their name and body, a 404 fallback, the loopback guard and then the key
 * guard. The cases cover open paths, duplicate headers, an empty key, and a refusal sent before
 * the request body is read.
 */
#include "http/client_auth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/local_only.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace morlith::http {
namespace {

using testing::TestConnection;
using testing::TestServer;

constexpr std::string_view kKey = "sk-local-123";

// Answers with "name:body", so a test can tell which route ran and that the body reached it.
Handler ok_handler(std::string name) {
  return [name](Request& req) -> boost::asio::awaitable<Response> {
    co_return text(200, name + ":" + req.body);
  };
}

// The loopback guard runs first, so every request here carries a loopback Host and only the key
// decides.
Router guarded_router(std::string key) {
  Router r;
  EXPECT_TRUE(r.add(Method::kGet, "/health", ok_handler("health")));
  EXPECT_TRUE(r.add(Method::kGet, "/v1", ok_handler("v1")));
  EXPECT_TRUE(r.add(Method::kGet, "/v1/models", ok_handler("models")));
  EXPECT_TRUE(r.add(Method::kPost, "/v1/responses", ok_handler("responses")));
  r.set_fallback([](Request&) -> boost::asio::awaitable<Response> { co_return text(404, "not found"); });
  r.add_guard(local_only_guard());
  r.add_guard(client_auth_guard(std::make_shared<const std::string>(std::move(key))));
  return r;
}

// Each line in extra_headers must end in \r\n; the last \r\n closes the head. The status is
// returned as text so it can be compared with the case strings.
std::string request(std::uint16_t port, std::string_view target, std::string_view extra_headers) {
  TestConnection c(port);
  c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) +
         "\r\n");
  const auto r = c.read_response();
  return std::to_string(r.status);
}

// An optional prefix, exactly "Bearer" or "bearer" followed by whitespace, is dropped. Spaces and
// tabs around the key are trimmed, then the rest must equal the key exactly. Any other form of the
// prefix stays part of the value, so the comparison fails.
TEST(ClientAuth, AuthorizationMatches) {
  struct Case {
    std::string_view value;
    bool want;
  };
  const Case cases[] = {
      {"Bearer sk-1", true},
      {"bearer sk-1", true},
      {"sk-1", true},
      {"Bearer   sk-1  ", true},
      {"Bearer \t sk-1\t", true},
      {" \tsk-1 ", true},
      {"BEARER sk-1", false},
      {"Bearer:sk-1", false},
      {"Bearer  sk-2", false},
      {"Bearersk-1", false},
      {"Basic sk-1", false},
      {"Bearer sk-1x", false},
      {"", false},
      {"Bearer ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(authorization_matches(c.value, "sk-1"), c.want);
  }
  // The prefix is dropped only from values of 7 or more bytes, and the key
  // is used as configured, untrimmed.
  EXPECT_TRUE(authorization_matches("bearer", "bearer"));
  // The value trims to "k", but the configured " k" keeps its space, so they differ.
  EXPECT_FALSE(authorization_matches("Bearer  k ", " k"));
  // Dropping the prefix leaves an empty value, which equals an empty key; against "sk-1" the same
  // value fails.
  EXPECT_TRUE(authorization_matches("Bearer ", ""));
}

// A control byte other than tab, DEL, or any byte from 0x80 up gets the invalid-key 401 in JSON,
// even when the key is otherwise right. Tabs around the key pass.
TEST(ClientAuth, RefusesBytesOutsideVisibleAscii) {
  Request q;
  q.path = "/v1/models";
  struct Case {
    std::string value;
    bool refused;
  };
  const Case cases[] = {
      {"Bearer sk-1", false},
      {"\tsk-1\t", false},
      {"Bearer sk-1\x80", true},
      {"Bearer sk-1\xC3\xA9", true},
      {std::string("Bearer sk-1\x01"), true},
      {std::string("Bearer sk-1\x7F"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    q.headers = {{"Authorization", c.value}};
    const auto refusal = require_client_auth(q, "sk-1");
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      EXPECT_EQ(refusal->status, 401u);
      EXPECT_EQ(refusal->body, kInvalidApiKeyBody);
      EXPECT_EQ(refusal->content_type, kApplicationJson);
    }
  }
}

// Only the first Authorization header is read. /health and /v1 are open on the exact path,
// whatever the query, but not with a trailing slash. Unknown paths need the key before the
// fallback's 404 can answer.
TEST(ClientAuth, OverHttp) {
  TestServer s(guarded_router(std::string(kKey)));
  const std::string k(kKey);
  struct Case {
    std::string_view name;
    std::string target;
    std::string headers;
    std::string want;
  };
  const Case cases[] = {
      {"bearer prefix", "/v1/models", "Authorization: Bearer " + k + "\r\n", "200"},
      {"lower-case prefix", "/v1/models", "Authorization: bearer " + k + "\r\n", "200"},
      {"bare key", "/v1/models", "Authorization: " + k + "\r\n", "200"},
      {"tabs around the key", "/v1/models", "Authorization: Bearer \t" + k + "\t\r\n", "200"},
      {"capital prefix", "/v1/models", "Authorization: BEARER " + k + "\r\n", "401"},
      {"colon instead of space", "/v1/models", "Authorization: Bearer:" + k + "\r\n", "401"},
      {"byte above 0x7F", "/v1/models", "Authorization: Bearer " + k + "\xE9\r\n", "401"},
      {"wrong key", "/v1/models", "Authorization: Bearer nope\r\n", "401"},
      {"no header", "/v1/models", "", "401"},
      {"first of two headers counts (good first)", "/v1/models",
       "Authorization: Bearer " + k + "\r\nAuthorization: Bearer nope\r\n", "200"},
      {"first of two headers counts (bad first)", "/v1/models",
       "Authorization: Bearer nope\r\nAuthorization: Bearer " + k + "\r\n", "401"},
      {"health is open", "/health", "", "200"},
      {"v1 is open", "/v1", "", "200"},
      {"open with a query", "/health?verbose=1", "", "200"},
      {"v1 with a query", "/v1?x", "", "200"},
      {"trailing slash is not exempt", "/v1/", "", "401"},
      {"health trailing slash", "/health/", "", "401"},
      {"unknown path needs the key", "/nope", "", "401"},
      {"unknown path with the key reaches the fallback", "/nope", "Authorization: " + k + "\r\n", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(s.port(), c.target, c.headers), c.want);
  }
}

TEST(ClientAuth, RefusalBodyAndContentType) {
  TestServer s(guarded_router(std::string(kKey)));
  const auto r = testing::http_request(s.port(), "GET", "/v1/models");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"error":{"code":"invalid_api_key","message":"Missing or invalid Authorization header","type":"invalid_request_error"}})");
}

// An empty configured key switches the check off, so even the fallback is reached without a
// header.
TEST(ClientAuth, EmptyKeyLeavesEveryRouteOpen) {
  TestServer s(guarded_router(""));
  EXPECT_EQ(request(s.port(), "/v1/models", ""), "200");
  EXPECT_EQ(request(s.port(), "/nope", ""), "404");
}

TEST(ClientAuth, RefusesBeforeTheBodyIsRead) {
  TestServer s(guarded_router(std::string(kKey)));
  TestConnection c(s.port());
  // A large body is announced but never sent: the answer must not wait for it.
  c.send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n{\"model\"");
  const auto r = c.read_response();
  EXPECT_EQ(r.status, 401u);
  // The server closes the connection after the refusal instead of reading the announced body.
  EXPECT_FALSE(r.keep_alive);  // the unread body makes the connection unusable
  EXPECT_TRUE(c.closed_by_peer());
}

// With the right key, the guard lets the body through to the handler whole.
TEST(ClientAuth, AdmittedRequestGetsItsBody) {
  TestServer s(guarded_router(std::string(kKey)));
  const auto r = testing::http_request(s.port(), "POST", "/v1/responses",
                                       {{"Authorization", "Bearer " + std::string(kKey)}}, "{\"a\":1}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "responses:{\"a\":1}");
}

}  // namespace
}  // namespace morlith::http
