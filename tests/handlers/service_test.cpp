/*
 * Tests the plain handlers. handle_models forwards GET {base}/models to a fake upstream and
 * rewrites its JSON with sorted keys, or answers an empty list with one warning logged when
 * anything goes wrong. The health, v1, metrics and fallback handlers are checked with fixed
 * inputs. ModelsTest pairs a FakeUpstream, which queues replies and records requests, with a
 * ClientRunner that drives each handler coroutine to its response.
 */
#include "handlers/service.hpp"

#include <gtest/gtest.h>

#include "support/client_runner.hpp"
#include "support/log_capture.hpp"
#include "metrics/metrics.hpp"
#include "support/fake_upstream.hpp"

namespace morlith::handlers {
namespace {

using testing::FakeReply;
using testing::FakeUpstream;

// What handle_models answers whenever the upstream cannot be used; keys are in sorted order.
constexpr std::string_view kEmptyList = R"({"data":[],"object":"list"})";

class ModelsTest : public ::testing::Test {
 protected:
  http::Response models(std::string base, std::string key) {
    return runner_.run(handle_models(*runner_.client(), std::move(base), std::move(key)));
  }

  FakeUpstream up_;
  testing::ClientRunner runner_;
};

// Re-serializing sorts the keys: "owned_by","id","object" comes back as id, object, owned_by. The
// base "/v1" plus "/models" gives the target "/v1/models", and the key is sent as "Bearer " + key.
TEST_F(ModelsTest, PassesTheListThroughWithSortedKeys) {
  up_.push(FakeReply::json(200, R"({"object":"list","data":[{"owned_by":"o","id":"m1","object":"model"}]})"));
  http::Response r = models(up_.url("/v1"), "sk-up");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"data":[{"id":"m1","object":"model","owned_by":"o"}],"object":"list"})");
  ASSERT_EQ(up_.requests().size(), 1u);
  EXPECT_EQ(up_.requests()[0].method, "GET");
  EXPECT_EQ(up_.requests()[0].target, "/v1/models");
  EXPECT_EQ(up_.requests()[0].header("authorization"), "Bearer sk-up");
}

// A JSON value that is not an object still passes through unchanged. A base with no path gives the
// target "/models", and an empty key means no Authorization header at all.
TEST_F(ModelsTest, NonObjectValuesPassAndAnEmptyKeySendsNoAuthorization) {
  up_.push(FakeReply::json(200, R"([1,"two"])"));
  http::Response r = models(up_.url(), "");
  EXPECT_EQ(r.body, R"([1,"two"])");
  ASSERT_EQ(up_.requests().size(), 1u);
  EXPECT_EQ(up_.requests()[0].target, "/models");
  EXPECT_FALSE(up_.requests()[0].header("authorization").has_value());
}

TEST_F(ModelsTest, UpstreamFailuresGiveTheEmptyListAndOneWarning) {
  struct Case {
    std::string_view name;
    std::optional<FakeReply> reply;  // none: nothing listens
    std::string_view warning;
  };
  const Case cases[] = {
      {"401", FakeReply::json(401, R"({"error":"no"})"), "upstream models: status 401 Unauthorized"},
      {"not json", FakeReply::json(200, "<html>"), "upstream models parse error: error decoding response body"},
      {"empty body", FakeReply::json(200, ""), "upstream models parse error: error decoding response body"},
      {"nothing listens", std::nullopt, "upstream models request error: error sending request for url (http://127.0.0.1:"},
  };
  // Each case gets its own LogCapture so the warning count covers only that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture capture("morlith=debug");
    std::string base = up_.url("/v1");
    if (c.reply) {
      up_.push(*c.reply);
    } else {
      // The upstream is destroyed at the end of this block, so the URL taken from it points at a
      // port nothing listens on.
      FakeUpstream gone;
      base = gone.url("/v1");
    }
    http::Response r = models(base, "k");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, kEmptyList);
    EXPECT_TRUE(capture.contains(c.warning));
    // The debug line appears in every case, including the refused connection, because each base
    // ends in "/v1".
    EXPECT_TRUE(capture.contains("DEBUG morlith::handlers: GET /v1/models"));
    int warnings = 0;
    // Counts captured lines containing WARN; each failure must log exactly one.
    for (const auto& line : capture.lines()) warnings += line.find("WARN") != std::string::npos;
    EXPECT_EQ(warnings, 1);
  }
}

// A key with CR LF makes the request fail before anything reaches the upstream, so no request is
// recorded and the empty list comes back.
TEST_F(ModelsTest, KeyWithLineBreakIsNeverSent) {
  testing_support::LogCapture capture("morlith=debug");
  http::Response r = models(up_.url("/v1"), "k\r\nX: y");
  EXPECT_EQ(r.body, kEmptyList);
  EXPECT_TRUE(up_.requests().empty());
  EXPECT_TRUE(capture.contains("upstream models request error: error sending request for url ("));
}

TEST(Health, WholeSecondsSinceStart) {
  using namespace std::chrono_literals;
  // Starting 1000s past the clock's epoch keeps start - 5s a valid time point. 61900ms truncates
  // to 61 whole seconds, and a negative span reports 0.
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    std::chrono::steady_clock::duration after;
    std::string_view want;
  };
  const Case cases[] = {
      {61900ms, R"({"status":"ok","uptime_secs":61,"version":"1.0.0"})"},
      {0s, R"({"status":"ok","uptime_secs":0,"version":"1.0.0"})"},
      {-5s, R"({"status":"ok","uptime_secs":0,"version":"1.0.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    http::Response r = handle_health(start, start + c.after);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.want);
  }
}

TEST(V1AndMetrics, FixedAnswers) {
  EXPECT_EQ(handle_v1().body, R"({"status":"ok"})");
  // create's result is checked, then unwrapped twice to reach the Metrics object; a fresh instance
  // reports zero active connections.
  auto metrics = Metrics::create();
  ASSERT_TRUE(metrics);
  http::Response r = handle_metrics(**metrics);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, (*metrics)->gather());
  EXPECT_NE(r.body.find("active_connections 0"), std::string::npos);
}

// The warning names the method and path only: the query, which carries "secret", must not appear
// anywhere in the log.
TEST(Fallback, NotFoundAndTheMethodAndPathLogged) {
  testing_support::LogCapture capture("morlith=info");
  http::Request q;
  q.method = http::Method::kPost;
  q.method_text = "POST";
  q.target = "/v2/thing?secret=1";
  q.path = "/v2/thing";
  q.query = "secret=1";
  http::Response r = handle_fallback(q);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "not found");
  EXPECT_TRUE(capture.contains("WARN morlith::handlers: unhandled POST /v2/thing"));
  EXPECT_FALSE(capture.contains("secret"));
}

}  // namespace
}  // namespace morlith::handlers
