#include "upstream/curl_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <variant>

#include "support/fake_upstream.hpp"
#include "upstream/sse.hpp"

namespace morlith::upstream {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeUpstream;

// Runs the client on its own io_context with two threads; run() drives one
// test coroutine to its end.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(CurlOptions options) {
    stop();
    io_.emplace();
    work_.emplace(io_->get_executor());
    auto c = make_curl_client(*io_, options);
    ASSERT_TRUE(c) << c.error();
    client_ = *c;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
  }

  void stop() {
    client_.reset();
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    io_.reset();
  }

  void TearDown() override { stop(); }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(*io_, std::move(a), asio::use_future).get();
  }

  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  ClientPtr client_;
};

Request post(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-up"}};
  r.body = std::move(body);
  return r;
}

struct Outcome {
  unsigned status = 0;
  std::string reason;
  std::optional<std::string> content_type;
  std::string body;
  std::optional<Error> error;       // of send()
  std::optional<Error> body_error;  // of reading the body
};

asio::awaitable<Outcome> exchange(Client& client, Request req) {
  Outcome o;
  auto resp = co_await client.send(std::move(req));
  if (!resp) {
    o.error = resp.error();
    co_return o;
  }
  o.status = resp->status;
  o.reason = resp->reason;
  if (auto ct = resp->header("content-type")) o.content_type = std::string(*ct);
  auto body = co_await read_all(*resp->body);
  if (body) o.body = std::move(*body);
  else o.body_error = body.error();
  co_return o;
}

TEST_F(ClientFixture, StreamedBodyArrivesAsSentAndRequestIsRecorded) {
  FakeUpstream up;
  FakeReply reply = FakeReply::sse({"{\"a\":1}", "{\"b\":2}"});
  reply.body[1].delay = 20ms;
  up.push(reply);
  auto events = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto resp = co_await client_->send(post(up.url("/v1/chat/completions"), "{\"model\":\"m\"}"));
    if (!resp) co_return out;
    out.push_back(std::to_string(resp->status) + " " + resp->reason);
    SseReader reader(std::move(resp->body));
    for (;;) {
      auto ev = co_await reader.next();
      if (!ev) {
        out.push_back("ERR " + ev.error().message);
        break;
      }
      if (!*ev) break;
      out.push_back((*ev)->data);
    }
    co_return out;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"200 OK", "{\"a\":1}", "{\"b\":2}", "[DONE]"}));
  const auto recorded = up.requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& req = recorded[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.body, "{\"model\":\"m\"}");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-up");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("expect"), std::nullopt);
}

TEST_F(ClientFixture, StatusesAndBodiesComeBackAsTheyAre) {
  FakeUpstream up;
  struct Case {
    FakeReply reply;
    unsigned status;
    std::string_view reason;
    std::string_view body;
  };
  const Case cases[] = {
      {FakeReply::json(429, R"({"error":"slow"})"), 429, "Too Many Requests", R"({"error":"slow"})"},
      {FakeReply::json(500, ""), 500, "Internal Server Error", ""},
      {FakeReply::json(401, "no"), 401, "Unauthorized", "no"},
      {FakeReply::sse({}, false), 200, "OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    up.push(c.reply);
    const Outcome o = run(exchange(*client_, post(up.url("/x"), "{}")));
    ASSERT_FALSE(o.error) << o.error->message;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.body, c.body);
    EXPECT_FALSE(o.body_error);
  }
  // Keep-alive: one connection served all of them.
  EXPECT_EQ(up.connections(), 1u);
}

TEST_F(ClientFixture, GetWithoutBodySendsNoContentType) {
  FakeUpstream up;
  up.push(FakeReply::json(200, R"({"data":[]})"));
  Request r;
  r.url = up.url("/v1/models");
  const Outcome o = run(exchange(*client_, r));
  EXPECT_EQ(o.body, R"({"data":[]})");
  EXPECT_EQ(o.content_type, "application/json");
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].method, "GET");
  EXPECT_EQ(up.requests()[0].header("content-type"), std::nullopt);
  EXPECT_EQ(up.requests()[0].header("authorization"), std::nullopt);
}

TEST_F(ClientFixture, SendFailures) {
  // A port that was just free: nothing listens there.
  std::uint16_t dead_port;
  {
    FakeUpstream gone;
    dead_port = gone.port();
  }
  FakeUpstream up;
  FakeReply reset_first;
  reset_first.send_head = false;
  reset_first.end = FakeReply::End::kReset;
  up.push(reset_first);

  struct Case {
    std::string_view name;
    std::string url;
    Error::Kind kind;
    std::string message;
  };
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  const Case cases[] = {
      {"refused", "http://" + dead + "/v1/x", Error::Kind::kConnect,
       "error sending request for url (http://" + dead + "/v1/x)"},
      {"credentials never shown", "http://user:secret@" + dead + "/v1", Error::Kind::kConnect,
       "error sending request for url (http://" + dead + "/v1)"},
      {"reset before the head", up.url("/x"), Error::Kind::kConnect,
       "error sending request for url (" + up.url("/x") + ")"},
      {"not a URL", "not a url", Error::Kind::kInvalidUrl, "error sending request for url (not a url)"},
      {"unsupported scheme", "ftp://127.0.0.1/x", Error::Kind::kInvalidUrl,
       "error sending request for url (ftp://127.0.0.1/x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(exchange(*client_, post(c.url, "{}")));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, c.kind);
    EXPECT_EQ(o.error->message, c.message);
    EXPECT_EQ(o.error->detail.find("secret"), std::string::npos);
  }
}

TEST_F(ClientFixture, ResetMidBodyFailsTheBody) {
  FakeUpstream up;
  FakeReply r = FakeReply::sse({"{\"a\":1}"}, false);
  r.body.push_back({20ms, "data: {\"b\""});
  r.end = FakeReply::End::kReset;
  up.push(r);
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto resp = co_await client_->send(post(up.url("/x"), "{}"));
    if (!resp) co_return seen;
    SseReader reader(std::move(resp->body));
    for (;;) {
      auto ev = co_await reader.next();
      if (!ev) {
        seen.push_back("ERR " + ev.error().message);
        break;
      }
      if (!*ev) {
        seen.push_back("END");
        break;
      }
      seen.push_back((*ev)->data);
    }
    co_return seen;
  }());
  EXPECT_EQ(out, (std::vector<std::string>{"{\"a\":1}", "ERR Transport error: error reading a body from connection"}));
}

TEST_F(ClientFixture, BackPressureKeepsEveryByteInOrder) {
  CurlOptions small;
  small.pause_threshold = 1024;  // pause after 1 KiB unread
  start(small);
  FakeUpstream up;
  FakeReply r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string piece(4096, static_cast<char>('a' + i % 26));
    piece += std::to_string(i);
    expected += piece;
    r.body.push_back({0ms, piece});
  }
  up.push(r);
  auto got = run([&]() -> asio::awaitable<std::string> {
    std::string all;
    auto resp = co_await client_->send(post(up.url("/big"), "{}"));
    if (!resp) co_return all;
    asio::steady_timer slow(co_await asio::this_coro::executor);
    for (int n = 0;; ++n) {
      if (n % 20 == 0) {  // a slow reader now and then
        slow.expires_after(5ms);
        co_await slow.async_wait(asio::use_awaitable);
      }
      auto piece = co_await resp->body->read_some();
      if (!piece || !*piece) break;
      all += **piece;
    }
    co_return all;
  }());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(ClientFixture, CancellingARead) {
  FakeUpstream up;
  FakeReply r = FakeReply::sse({"{}"}, false);
  r.end = FakeReply::End::kHang;
  up.push(r);
  auto kinds = run([&]() -> asio::awaitable<std::string> {
    auto resp = co_await client_->send(post(up.url("/x"), "{}"));
    if (!resp) co_return "send failed";
    auto first = co_await resp->body->read_some();
    if (!first || !*first) co_return "no first piece";
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // The timer wins; the pending read is cancelled.
    auto result = co_await (resp->body->read_some() || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 1 ? "timer won" : "read won";
  }());
  EXPECT_EQ(kinds, "timer won");
  // The transfer was removed: the upstream sees its connection close.
  EXPECT_TRUE(up.wait_for_closed_connections(1));
}

// Replies by target: "/hang" never answers, "/head" sends only the head and
// then stalls, anything else gets an empty 200.
void script_by_target(FakeUpstream& up) {
  up.set_handler([](const testing::RecordedRequest& req) {
    if (req.target == "/hang") return FakeReply::hang();
    FakeReply r = FakeReply::sse({}, false);
    if (req.target == "/head") r.end = FakeReply::End::kHang;
    return r;
  });
}

// Completes once the upstream has received `n` requests.
asio::awaitable<void> until_received(const FakeUpstream& up, std::size_t n) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (up.requests().size() < n) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST_F(ClientFixture, CancellingASendAndDroppingABody) {
  FakeUpstream up;
  script_by_target(up);
  auto what = run([&]() -> asio::awaitable<std::string> {
    // The send is cancelled once the upstream holds the request.
    auto result = co_await (client_->send(post(up.url("/hang"), "{}")) || until_received(up, 1));
    if (result.index() != 1) co_return "send won";
    auto resp = co_await client_->send(post(up.url("/head"), "{}"));
    if (!resp) co_return "second send failed";
    co_return "ok";  // the response and its unread body are dropped here
  }());
  EXPECT_EQ(what, "ok");
  EXPECT_TRUE(up.wait_for_closed_connections(2));
}

TEST_F(ClientFixture, TotalTimeOut) {
  CurlOptions quick;
  quick.total_timeout = 1s;  // short, yet ample for a loopback head
  start(quick);
  FakeUpstream up;
  script_by_target(up);

  const Outcome before_head = run(exchange(*client_, post(up.url("/hang"), "{}")));
  ASSERT_TRUE(before_head.error);
  EXPECT_EQ(before_head.error->kind, Error::Kind::kTimeout);
  EXPECT_EQ(before_head.error->message, "error sending request for url (" + up.url("/hang") + ")");

  const Outcome in_body = run(exchange(*client_, post(up.url("/head"), "{}")));
  ASSERT_FALSE(in_body.error);
  EXPECT_EQ(in_body.status, 200u);
  ASSERT_TRUE(in_body.body_error);
  EXPECT_EQ(in_body.body_error->kind, Error::Kind::kTimeout);
}

TEST(UpstreamText, RedactAndReasons) {
  EXPECT_EQ(redact_url("https://u:p@api.example/v1?x=@"), "https://api.example/v1?x=@");
  EXPECT_EQ(send_error_message("https://u:p@api.example/v1/chat?key=secret#f"),
            "error sending request for url (https://api.example/v1/chat)");
  EXPECT_EQ(redact_url("http://user@h:8080"), "http://h:8080");
  EXPECT_EQ(redact_url("http://h/a@b"), "http://h/a@b");
  EXPECT_EQ(redact_url("not a url"), "not a url");
  EXPECT_EQ(canonical_reason(404), "Not Found");
  EXPECT_EQ(canonical_reason(429), "Too Many Requests");
  EXPECT_EQ(canonical_reason(799), "");
}

}  // namespace
}  // namespace morlith::upstream
