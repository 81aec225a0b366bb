/*
 * Tests the loopback guard. is_loopback_host and is_loopback_origin are checked on their own, then
 * local_only_guard is placed on a Router behind TestServer. A request passes only when its Host is
 * a loopback name and every Origin header it carries is a loopback origin; refusals are 403 with
 * kNotLocalBody.
 */
#include "http/local_only.hpp"

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace morlith::http {
namespace {

TEST(LocalOnly, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"127.0.0.1:4444", true}, {"localhost", true},
      {"LocalHost:80", true},  {"[::1]", true},          {"[::1]:4444", true},
      {"127.0.0.1:", false},   {"127.0.0.1:x", false},   {"127.0.0.1:123456", false},
      {"127.0.0.2", false},    {"localhost.", false},    {"evil.example", false},
      {"localhost.evil", false}, {"[::1]x", false},      {"[::2]", false},
      {"", false},             {"::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.want);
  }
}

// An origin must use http or https in any case, followed by a loopback host with no path. "null",
// other schemes and an empty host fail.
TEST(LocalOnly, LoopbackOrigins) {
  struct Case {
    std::string_view origin;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4444", true}, {"https://localhost", true},  {"HTTP://[::1]:3000", true},
      {"null", false},                 {"http://evil.example", false}, {"file://", false},
      {"http://localhost/path", false}, {"ws://localhost", false},   {"http://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(is_loopback_origin(c.origin), c.want);
  }
}

TEST(LocalOnly, OverHttp) {
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/health", [](Request&) -> boost::asio::awaitable<Response> {
    co_return text(200, "ok");
  }));
  r.add_guard(local_only_guard());
  testing::TestServer s(std::move(r));
  struct Case {
    std::string_view name;
    std::string headers;
    unsigned want;
  };
  const Case cases[] = {
      {"loopback host", "Host: 127.0.0.1:1\r\n", 200},
      {"localhost with a loopback origin", "Host: localhost\r\nOrigin: http://localhost:5173\r\n", 200},
      {"rebound name", "Host: attacker.example:4444\r\n", 403},
      {"cross-site origin", "Host: 127.0.0.1\r\nOrigin: https://attacker.example\r\n", 403},
      {"second origin is foreign", "Host: 127.0.0.1\r\nOrigin: http://localhost\r\nOrigin: null\r\n", 403},
      {"no host at all", "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestConnection conn(s.port());
    conn.send("GET /health HTTP/1.1\r\n" + c.headers + "\r\n");
    const auto resp = conn.read_response();
    EXPECT_EQ(resp.status, c.want);
    // The body is checked only on refusals.
    if (c.want == 403) {
      EXPECT_EQ(resp.body, kNotLocalBody);
    }
  }
}

}  // namespace
}  // namespace morlith::http
