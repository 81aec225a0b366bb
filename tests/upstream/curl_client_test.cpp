#include "upstream/curl_client.hpp"
#include "upstream/plain_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <span>
#include <thread>
#include <variant>

#include "runtime/lanes.hpp"
#include "support/fake_upstream.hpp"
#include "upstream/sse.hpp"

namespace morlith::upstream {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeUpstream;

// Where the test's requests start: on lane 0 of the client's two lanes
// (one multi handle each), so that they run inline there, or on an
// io_context of their own with two threads while the client runs on one
// lane, so that each request is handed to the lane and its answer back.
enum class Mode { kOnLane, kOffLane };

// Which client: libcurl's, or the plain one for "http://" URLs.
enum class Kind { kCurl, kPlain };

std::expected<ClientPtr, std::string> make(Kind kind, std::span<asio::io_context* const> lanes,
                                           CurlOptions options = {}) {
  return kind == Kind::kPlain ? make_plain_client(lanes, options) : make_curl_client(lanes, options);
}

struct Setup {
  Kind kind;
  Mode mode;
};

class ClientFixture : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override { start({}); }

  void start(CurlOptions options) {
    stop();
    lanes_.emplace(GetParam().mode == Mode::kOnLane ? 2 : 1);
    auto c = make(GetParam().kind, lanes_->contexts(), options);
    ASSERT_TRUE(c) << c.error();
    client_ = *c;
    lanes_->start();
    if (GetParam().mode == Mode::kOnLane) return;
    io_.emplace();
    work_.emplace(io_->get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
  }

  // The lanes go before the callers' io_context: a transfer's coroutine on
  // a lane holds on to the io_context its caller waits on.
  void stop() {
    client_.reset();
    if (lanes_) {
      lanes_->stop();
      lanes_.reset();
    }
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    io_.reset();
  }

  void TearDown() override { stop(); }

  asio::io_context& context() { return io_ ? *io_ : lanes_->at(0); }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(context(), std::move(a), asio::use_future).get();
  }

  std::optional<runtime::Lanes> lanes_;
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  ClientPtr client_;
};

std::string setup_name(const ::testing::TestParamInfo<Setup>& info) {
  return std::string(info.param.kind == Kind::kPlain ? "Plain" : "Curl") +
         (info.param.mode == Mode::kOnLane ? "OnLane" : "OffLane");
}

void PrintTo(const Setup& s, std::ostream* os) { *os << (s.kind == Kind::kPlain ? "plain" : "curl") << (s.mode == Mode::kOnLane ? " on a lane" : " off the lanes"); }
void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::kPlain ? "plain" : "curl"); }

INSTANTIATE_TEST_SUITE_P(Clients, ClientFixture,
                         ::testing::Values(Setup{Kind::kCurl, Mode::kOnLane}, Setup{Kind::kCurl, Mode::kOffLane},
                                           Setup{Kind::kPlain, Mode::kOnLane}, Setup{Kind::kPlain, Mode::kOffLane}),
                         setup_name);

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

TEST_P(ClientFixture, StreamedBodyArrivesAsSentAndRequestIsRecorded) {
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

TEST_P(ClientFixture, StatusesAndBodiesComeBackAsTheyAre) {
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

// A reused connection that the upstream drops on the next request, after
// reading it and before any of its answer. The plain client never writes a
// request twice (the upstream may have run it): the request fails, and the
// next one goes on a new connection. libcurl sends it again, once, on a new
// connection.
TEST_P(ClientFixture, RequestOnADroppedIdleConnection) {
  const bool plain = GetParam().kind == Kind::kPlain;
  FakeUpstream up;
  up.push(FakeReply::json(200, R"({"n":1})"));
  FakeReply drop;
  drop.send_head = false;
  drop.end = FakeReply::End::kReset;
  up.push(drop);
  up.push(FakeReply::json(200, R"({"n":2})"));
  up.push(drop);
  up.push(drop);
  EXPECT_EQ(run(exchange(*client_, post(up.url("/x"), "{}"))).body, R"({"n":1})");
  const Outcome again = run(exchange(*client_, post(up.url("/x"), "{}")));
  if (plain) {
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->kind, Error::Kind::kConnect);
    EXPECT_EQ(up.requests().size(), 2u) << "sent once";
    const Outcome next = run(exchange(*client_, post(up.url("/x"), "{}")));
    ASSERT_FALSE(next.error) << next.error->message;
    EXPECT_EQ(next.body, R"({"n":2})");
    EXPECT_EQ(up.requests().size(), 3u);
    EXPECT_EQ(up.connections(), 2u);
    return;
  }
  ASSERT_FALSE(again.error) << again.error->message;
  EXPECT_EQ(again.body, R"({"n":2})");
  EXPECT_EQ(up.requests().size(), 3u);
  EXPECT_EQ(up.connections(), 2u);
  // Dropped on the new connection too: that is the answer.
  const Outcome failed = run(exchange(*client_, post(up.url("/x"), "{}")));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind, Error::Kind::kConnect);
  EXPECT_EQ(up.requests().size(), 5u);
}

// Answers one connection with `answer` as raw bytes, whatever the request,
// then closes it.
class RawUpstream {
 public:
  explicit RawUpstream(std::string answer) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string request;
      asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      asio::write(s, asio::buffer(answer), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~RawUpstream() {
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);  // ends an accept still waiting
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x"; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// However the upstream frames its answer, the body comes out whole: interim
// answers passed over, a body that runs until the connection closes, none
// for 204 or HEAD, chunks with extensions and trailers.
TEST_P(ClientFixture, AnswerFramings) {
  struct Case {
    std::string_view name;
    std::string method;
    std::string answer;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"interim answer first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"until the connection closes", "POST", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, "all of it"},
      {"no content", "POST", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"chunks", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n1\r\nc\r\n0\r\nT: t\r\n\r\n", 200,
       "abc"},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream up(c.answer);
    Request r;
    r.method = c.method;
    r.url = up.url();
    const Outcome o = run(exchange(*client_, r));
    ASSERT_FALSE(o.error) << o.error->message << ": " << o.error->detail;
    EXPECT_EQ(o.status, c.status);
    EXPECT_FALSE(o.body_error) << o.body_error->detail;
    EXPECT_EQ(o.body, c.body);
  }
  RawUpstream garbage("NOT HTTP AT ALL\r\n\r\n");
  const Outcome o = run(exchange(*client_, post(garbage.url(), "{}")));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message, "error sending request for url (" + garbage.url() + ")");
}

// A GET sends no body and no content type, also when it follows a POST with
// its own headers on the same client (whose handle it may reuse).
TEST_P(ClientFixture, GetWithoutBodySendsNoContentType) {
  FakeUpstream up;
  up.push(FakeReply::json(200, R"({"id":1})"));
  up.push(FakeReply::json(200, R"({"data":[]})"));
  Request first = post(up.url("/v1/chat/completions"), R"({"model":"m"})");
  first.headers.push_back({"X-Trace", "one"});
  ASSERT_EQ(run(exchange(*client_, first)).status, 200u);
  Request r;
  r.url = up.url("/v1/models");
  const Outcome o = run(exchange(*client_, r));
  EXPECT_EQ(o.body, R"({"data":[]})");
  EXPECT_EQ(o.content_type, "application/json");
  const auto requests = up.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& get = requests[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/v1/models");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.header("content-type"), std::nullopt);
  EXPECT_EQ(get.header("content-length"), std::nullopt);
  EXPECT_EQ(get.header("authorization"), std::nullopt);
  EXPECT_EQ(get.header("x-trace"), std::nullopt);
}

TEST_P(ClientFixture, SendFailures) {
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

TEST_P(ClientFixture, ResetMidBodyFailsTheBody) {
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

// Whatever the receive buffer (an event stream reads through libcurl's
// least), a body far larger than it comes through whole and in order.
TEST_P(ClientFixture, BackPressureKeepsEveryByteInOrder) {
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
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    up.push(r);
    auto got = run([&]() -> asio::awaitable<std::string> {
      std::string all;
      Request request = post(up.url("/big"), "{}");
      request.streamed = streamed;
      auto resp = co_await client_->send(std::move(request));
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
}

TEST_P(ClientFixture, CancellingARead) {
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

// A body already in is taken without waiting, on the body's own lane only:
// read_ready() gives it and then its end; a piece still to come, or a caller
// off the lane (and libcurl's bodies), get nothing and read_some() as before.
TEST_P(ClientFixture, ReadyBodyIsTakenWithoutWaiting) {
  FakeUpstream up;
  up.push(FakeReply::json(200, R"({"id":"x"})"));
  FakeReply hanging = FakeReply::sse({"{}"}, false);
  hanging.end = FakeReply::End::kHang;
  up.push(hanging);
  const bool ready_here = GetParam().kind == Kind::kPlain && GetParam().mode == Mode::kOnLane;
  auto seen = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto describe = [](const auto& ready) -> std::string {
      if (!ready) return "wait";
      if (!*ready) return "error";
      return **ready ? "piece " + ***ready : "end";
    };
    auto whole = co_await client_->send(post(up.url("/x"), "{}"));
    if (!whole) co_return out;
    co_await whole->body->wait_ready();  // the fake upstream may send the body after the head
    out.push_back(describe(whole->body->read_ready()));
    out.push_back(describe(whole->body->read_ready()));
    auto rest = co_await read_all(*whole->body);
    out.push_back(rest ? "rest " + *rest : "rest failed");
    auto stream = co_await client_->send(post(up.url("/x"), "{}"));
    if (!stream) co_return out;
    auto first = co_await stream->body->read_some();
    out.push_back(first && *first ? "first" : "no first");
    out.push_back(describe(stream->body->read_ready()));
    co_return out;
  }());
  const std::vector<std::string> expected =
      ready_here ? std::vector<std::string>{"piece {\"id\":\"x\"}", "end", "rest ", "first", "wait"}
                 : std::vector<std::string>{"wait", "wait", "rest {\"id\":\"x\"}", "first", "wait"};
  EXPECT_EQ(seen, expected);
}

// A reader may wait for the next piece without taking it, then read it; a
// cancelled wait leaves the body as it was, to be read on.
TEST_P(ClientFixture, WaitingForAPieceTakesNothing) {
  FakeUpstream up;
  FakeReply r = FakeReply::sse({"1", "2"});
  r.body[0].delay = 30ms;
  r.body[1].delay = 150ms;
  up.push(r);
  auto seen = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto resp = co_await client_->send(post(up.url("/x"), "{}"));
    if (!resp) co_return out;
    Body& body = *resp->body;
    co_await body.wait_ready();
    auto first = co_await body.read_some();
    out.push_back(first && *first ? **first : "no first piece");
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto raced = co_await (body.wait_ready() || timer.async_wait(asio::use_awaitable));
    out.push_back(raced.index() == 1 ? "timer won" : "wait won");
    co_await body.wait_ready();
    auto rest = co_await read_all(body);
    out.push_back(rest ? *rest : "ERR " + rest.error().message);
    co_await body.wait_ready();  // at the end: returns at once
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"data: 1\n\n", "timer won", "data: 2\n\ndata: [DONE]\n\n"}));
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

TEST_P(ClientFixture, CancellingASendAndDroppingABody) {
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

TEST_P(ClientFixture, TotalTimeOut) {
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

  // The time runs out while nobody reads: the next read says so.
  const auto late = run([&]() -> asio::awaitable<std::optional<Error::Kind>> {
    auto resp = co_await client_->send(post(up.url("/head"), "{}"));
    if (!resp) co_return resp.error().kind;
    asio::steady_timer pause(co_await asio::this_coro::executor, 1200ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto piece = co_await resp->body->read_some();
    if (piece) co_return std::nullopt;
    co_return piece.error().kind;
  }());
  EXPECT_EQ(late, Error::Kind::kTimeout);
}

// Sends `count` requests at once, spread over the io_contexts of `where`;
// the upstream's pause before each answer makes them overlap.
void burst(std::span<asio::io_context* const> where, Client& client, const FakeUpstream& up, int count,
           std::string_view target = "/slow") {
  std::vector<std::future<Outcome>> done;
  for (int i = 0; i < count; ++i) {
    done.push_back(asio::co_spawn(*where[static_cast<std::size_t>(i) % where.size()],
                                  exchange(client, post(up.url(target), "{}")), asio::use_future));
  }
  for (auto& f : done) EXPECT_EQ(f.get().status, 200u);
}

// Busy connections never make room for others; at most the idle budget is
// kept afterwards, and the next burst reuses what was kept.
TEST_P(ClientFixture, IdleConnectionsStayWithinTheBudget) {
  FakeUpstream up;
  up.set_handler([](const testing::RecordedRequest&) {
    FakeReply r = FakeReply::json(200, "{}");
    r.head_delay = 100ms;
    return r;
  });
  std::vector<asio::io_context*> where;
  if (io_) where.push_back(&*io_);
  else where.assign(lanes_->contexts().begin(), lanes_->contexts().end());
  burst(where, *client_, up, 16);
  EXPECT_EQ(up.connections(), 16u);  // all sixteen at once, none closed midway
  EXPECT_TRUE(up.wait_for_closed_connections(12));
  std::this_thread::sleep_for(50ms);
  // Four kept in all, whichever lanes hold them.
  EXPECT_EQ(up.closed_connections(), 12u);
  burst(where, *client_, up, 16);
  EXPECT_EQ(up.connections(), 16u + 12u);  // the four kept were used again
  EXPECT_TRUE(up.wait_for_closed_connections(24));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(up.closed_connections(), 24u);
}

// Idle pooled connections are reused after a pause by default (libcurl's
// own default would drop them after 118 s); a set age does expire them.
TEST_P(ClientFixture, IdleConnectionsExpireOnlyWhenAnAgeIsSet) {
  for (const std::chrono::seconds age : {0s, 1s}) {
    SCOPED_TRACE(age.count());
    CurlOptions options;
    options.max_idle_age = age;
    start(options);
    FakeUpstream up;
    up.set_default(FakeReply::json(200, "{}"));
    ASSERT_FALSE(run(exchange(*client_, post(up.url("/x"), "{}"))).error);
    std::this_thread::sleep_for(2100ms);
    ASSERT_FALSE(run(exchange(*client_, post(up.url("/x"), "{}"))).error);
    EXPECT_EQ(up.connections(), age == 0s ? 1u : 2u);
  }
}

// A client on `count` lanes of its own, started; stopped at the end of the
// test, the client first.
struct LaneClient {
  explicit LaneClient(unsigned count, Kind kind = Kind::kCurl) : lanes(count) {
    auto made = make(kind, lanes.contexts());
    if (made) {
      client = std::move(*made);
    } else {
      error = made.error();
    }
    lanes.start();
  }
  ~LaneClient() {
    client.reset();
    lanes.stop();
  }
  runtime::Lanes lanes;
  ClientPtr client;
  std::string error;
};

// The lane tests that hold for both clients.
class BothLanes : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Clients, BothLanes, ::testing::Values(Kind::kCurl, Kind::kPlain),
                         [](const auto& info) { return info.param == Kind::kPlain ? "Plain" : "Curl"; });

TEST_P(BothLanes, RequestsRunOnTheCallersLaneAndFromElsewhere) {
  LaneClient lc(2, GetParam());
  ASSERT_TRUE(lc.client) << lc.error;
  runtime::Lanes& lanes = lc.lanes;
  FakeUpstream up;
  up.set_default(FakeReply::json(200, "{\"ok\":true}"));
  for (unsigned lane = 0; lane < 2; ++lane) {
    auto same_thread = asio::co_spawn(
                           lanes.at(lane),
                           [&]() -> asio::awaitable<bool> {
                             const auto before = std::this_thread::get_id();
                             const Outcome o = co_await exchange(*lc.client, post(up.url("/a"), "{}"));
                             co_return o.status == 200 && o.body == "{\"ok\":true}" &&
                                 std::this_thread::get_id() == before;
                           }(),
                           asio::use_future)
                           .get();
    EXPECT_TRUE(same_thread) << "lane " << lane;
  }
  // A caller on no lane is served by one of them.
  asio::io_context other;
  auto outside = asio::co_spawn(other, exchange(*lc.client, post(up.url("/b"), "{}")), asio::use_future);
  other.run();
  EXPECT_EQ(outside.get().status, 200u);
  EXPECT_EQ(up.requests().size(), 3u);
}

// Runs one exchange on lane `lane` and waits for it.
Outcome exchange_on(runtime::Lanes& lanes, unsigned lane, Client& client, Request req) {
  return asio::co_spawn(lanes.at(lane), exchange(client, std::move(req)), asio::use_future).get();
}

// A lane whose engine holds no idle connection sends its request through
// the lane that holds one: one connection serves requests from every lane.
TEST_P(BothLanes, IdleConnectionOfAnotherLaneIsUsed) {
  LaneClient lc(3, GetParam());
  ASSERT_TRUE(lc.client) << lc.error;
  runtime::Lanes& lanes = lc.lanes;
  FakeUpstream up;
  up.set_default(FakeReply::sse({"{}"}));
  for (const unsigned lane : {0u, 1u, 2u, 1u, 0u, 2u}) {
    SCOPED_TRACE(lane);
    const Outcome o = exchange_on(lanes, lane, *lc.client, post(up.url("/x"), "{}"));
    EXPECT_EQ(o.status, 200u);
    EXPECT_EQ(o.body, "data: {}\n\ndata: [DONE]\n\n");
  }
  EXPECT_EQ(up.connections(), 1u);
  EXPECT_EQ(up.closed_connections(), 0u);
}

// The client tells which lanes hold an idle connection, so that the server
// can put a new client connection where its requests stay on their lane.
TEST(CurlLanes, TellsWhichLanesHoldAnIdleConnection) {
  LaneClient lc(3);
  ASSERT_TRUE(lc.client) << lc.error;
  FakeUpstream up;
  up.set_default(FakeReply::json(200, "{}"));
  const auto idle_lanes = [&] {
    std::vector<bool> out;
    for (std::size_t lane = 0; lane < 4; ++lane) out.push_back(lc.client->holds_idle_connection(lane));
    return out;
  };
  EXPECT_EQ(idle_lanes(), (std::vector<bool>{false, false, false, false}));
  ASSERT_EQ(exchange_on(lc.lanes, 1, *lc.client, post(up.url("/x"), "{}")).status, 200u);
  EXPECT_EQ(idle_lanes(), (std::vector<bool>{false, true, false, false}));
  // Lane 2 sends through lane 1's connection: it stays where it was.
  ASSERT_EQ(exchange_on(lc.lanes, 2, *lc.client, post(up.url("/x"), "{}")).status, 200u);
  EXPECT_EQ(idle_lanes(), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(up.connections(), 1u);
}

// On lane `lane`: a send cancelled once the upstream holds its request (the
// `received`th it got). "cancelled" when it was.
std::string cancelled_send_on(runtime::Lanes& lanes, unsigned lane, Client& c, const FakeUpstream& up,
                              std::size_t received) {
  return asio::co_spawn(
             lanes.at(lane),
             [&]() -> asio::awaitable<std::string> {
               auto result = co_await (c.send(post(up.url("/hang"), "{}")) || until_received(up, received));
               co_return result.index() == 1 ? "cancelled" : "send won";
             }(),
             asio::use_future)
      .get();
}

// On lane `lane`: a send whose head arrives and whose body is dropped
// unread. "head" when the head came.
std::string dropped_body_on(runtime::Lanes& lanes, unsigned lane, Client& c, const FakeUpstream& up) {
  return asio::co_spawn(
             lanes.at(lane),
             [&]() -> asio::awaitable<std::string> {
               auto resp = co_await c.send(post(up.url("/head"), "{}"));
               co_return resp ? "head" : "send failed";
             }(),
             asio::use_future)
      .get();
}

// A request sent through another lane's connection is cancelled, or its
// body dropped, as on its own lane: the connection is closed at once.
TEST(CurlLanes, CancelAndDropWorkOnAnotherLanesConnection) {
  LaneClient lc(2);
  ASSERT_TRUE(lc.client) << lc.error;
  runtime::Lanes& lanes = lc.lanes;
  FakeUpstream up;
  script_by_target(up);
  Client& c = *lc.client;
  ASSERT_EQ(exchange_on(lanes, 0, c, post(up.url("/x"), "{}")).status, 200u);  // idle on lane 0
  EXPECT_EQ(cancelled_send_on(lanes, 1, c, up, 2), "cancelled");
  EXPECT_TRUE(up.wait_for_closed_connections(1));

  ASSERT_EQ(exchange_on(lanes, 0, c, post(up.url("/x"), "{}")).status, 200u);  // a new one, idle on lane 0
  EXPECT_EQ(dropped_body_on(lanes, 1, c, up), "head");
  EXPECT_TRUE(up.wait_for_closed_connections(2));

  EXPECT_EQ(exchange_on(lanes, 1, c, post(up.url("/x"), "{}")).status, 200u);
  // Lane 1 never opened a connection before the last request.
  EXPECT_EQ(up.connections(), 3u);
}

// Four clients, each sending one request after the other from a different
// lane each time: once four connections are open, no more are opened and
// none is closed.
TEST_P(BothLanes, FourClientsOverAllLanesOpenNoNewConnections) {
  LaneClient lc(4, GetParam());
  ASSERT_TRUE(lc.client) << lc.error;
  runtime::Lanes& lanes = lc.lanes;
  FakeUpstream up;
  up.set_handler([](const testing::RecordedRequest& req) {
    FakeReply r = FakeReply::json(200, "{}");
    if (req.target == "/warm") r.head_delay = 100ms;  // the first four overlap
    return r;
  });
  constexpr unsigned kClients = 4;
  constexpr unsigned kRounds = 40;
  std::atomic<unsigned> failures{0};
  auto run_clients = [&](std::string_view target, unsigned rounds) {
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (unsigned k = 0; k < rounds; ++k) {
          const unsigned lane = (c + k * 3) % lanes.size();
          if (exchange_on(lanes, lane, *lc.client, post(up.url(target), "{}")).status != 200) ++failures;
        }
      });
    }
    for (auto& t : clients) t.join();
  };
  run_clients("/warm", 1);
  EXPECT_EQ(up.connections(), 4u);
  run_clients("/x", kRounds);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(up.requests().size(), kClients * (kRounds + 1));
  EXPECT_EQ(up.connections(), 4u);
  EXPECT_EQ(up.closed_connections(), 0u);
}

// With more lanes than idle connections allowed, the limit still holds for
// the host as a whole.
TEST_P(BothLanes, IdleLimitHoldsAcrossManyLanes) {
  LaneClient lc(6, GetParam());
  ASSERT_TRUE(lc.client) << lc.error;
  runtime::Lanes& lanes = lc.lanes;
  FakeUpstream up;
  up.set_handler([](const testing::RecordedRequest&) {
    FakeReply r = FakeReply::json(200, "{}");
    r.head_delay = 100ms;
    return r;
  });
  burst(lanes.contexts(), *lc.client, up, 16);
  EXPECT_EQ(up.connections(), 16u);
  EXPECT_TRUE(up.wait_for_closed_connections(12));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(up.closed_connections(), 12u);
}

// Idle connections the upstream closes no longer count: the connections
// opened next are kept up to the limit again, and no further.
TEST_P(BothLanes, IdleConnectionsClosedByTheUpstreamMakeRoom) {
  LaneClient lc(2, GetParam());
  ASSERT_TRUE(lc.client) << lc.error;
  runtime::Lanes& lanes = lc.lanes;
  FakeUpstream up;
  up.set_handler([](const testing::RecordedRequest& req) {
    FakeReply r = FakeReply::json(200, "{}");
    r.head_delay = 100ms;
    if (req.target == "/short") r.close_idle_after = 100ms;
    return r;
  });
  asio::io_context* const lane0[] = {&lanes.at(0)};
  asio::io_context* const lane1[] = {&lanes.at(1)};
  burst(lane1, *lc.client, up, 4, "/short");
  ASSERT_TRUE(up.wait_for_closed_connections(4));
  std::this_thread::sleep_for(50ms);
  burst(lane0, *lc.client, up, 8, "/slow");
  EXPECT_EQ(up.connections(), 12u);
  EXPECT_TRUE(up.wait_for_closed_connections(8));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(up.closed_connections(), 8u);  // four of the eight kept
  burst(lane1, *lc.client, up, 4, "/slow");
  EXPECT_EQ(up.connections(), 12u);  // and used again
}

// The plain client's idle connection goes to whichever lane sends next and
// stays there; a request cancelled, or a body dropped, on a connection that
// came from another lane closes it as on its own.
TEST(PlainLanes, IdleConnectionMovesToTheLaneThatUsesIt) {
  LaneClient lc(3, Kind::kPlain);
  ASSERT_TRUE(lc.client) << lc.error;
  runtime::Lanes& lanes = lc.lanes;
  FakeUpstream up;
  script_by_target(up);
  Client& c = *lc.client;
  const auto idle_lanes = [&] {
    std::vector<bool> out;
    for (std::size_t lane = 0; lane < 3; ++lane) out.push_back(c.holds_idle_connection(lane));
    return out;
  };
  ASSERT_EQ(exchange_on(lanes, 1, c, post(up.url("/x"), "{}")).status, 200u);
  EXPECT_EQ(idle_lanes(), (std::vector<bool>{false, true, false}));
  ASSERT_EQ(exchange_on(lanes, 2, c, post(up.url("/x"), "{}")).status, 200u);
  EXPECT_EQ(idle_lanes(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(up.connections(), 1u);

  EXPECT_EQ(cancelled_send_on(lanes, 0, c, up, 3), "cancelled");
  EXPECT_TRUE(up.wait_for_closed_connections(1));
  EXPECT_EQ(idle_lanes(), (std::vector<bool>{false, false, false}));

  ASSERT_EQ(exchange_on(lanes, 1, c, post(up.url("/x"), "{}")).status, 200u);  // a new one, idle on lane 1
  EXPECT_EQ(dropped_body_on(lanes, 0, c, up), "head");
  EXPECT_TRUE(up.wait_for_closed_connections(2));
  EXPECT_EQ(up.connections(), 2u);
}

// An idle connection that the upstream closes leaves the pool as soon as
// its lane sees the close, not when a request next looks at it; the next
// request opens a new one.
TEST(PlainLanes, IdleConnectionThePeerClosesLeavesThePoolAtOnce) {
  LaneClient lc(2, Kind::kPlain);
  ASSERT_TRUE(lc.client) << lc.error;
  FakeUpstream up;
  FakeReply short_lived = FakeReply::json(200, "{}");
  short_lived.close_idle_after = 50ms;
  up.push(short_lived);
  up.set_default(FakeReply::json(200, "{}"));
  ASSERT_EQ(exchange_on(lc.lanes, 1, *lc.client, post(up.url("/x"), "{}")).status, 200u);
  EXPECT_TRUE(lc.client->holds_idle_connection(1));
  ASSERT_TRUE(up.wait_for_closed_connections(1));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (lc.client->holds_idle_connection(1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(lc.client->holds_idle_connection(1));
  const Outcome next = exchange_on(lc.lanes, 1, *lc.client, post(up.url("/x"), "{}"));
  EXPECT_FALSE(next.error);
  EXPECT_EQ(up.requests().size(), 2u);
  EXPECT_EQ(up.connections(), 2u);
}

// A burst of answers on one lane followed by a burst of requests there: the
// connection given back beyond the idle limit serves one of the requests
// instead of being closed and replaced by a new one, and once the lane rests
// the limit holds again. On an io_context that is not a lane's the surplus
// closes behind the handlers already queued, so no more is promised there.
TEST(PlainLanes, ConnectionBeyondTheLimitServesTheLanesNextRequests) {
  for (const bool on_lane : {true, false}) {
    SCOPED_TRACE(on_lane ? "on a lane" : "on an io_context of its own");
    std::optional<runtime::Lanes> lanes;
    asio::io_context bare(1);
    auto guard = asio::make_work_guard(bare);
    std::thread bare_thread;
    if (on_lane) {
      lanes.emplace(1);
    } else {
      bare_thread = std::thread([&] { bare.run(); });
    }
    asio::io_context* const lane[] = {on_lane ? &lanes->at(0) : &bare};
    CurlOptions options;
    options.max_idle_per_host = 1;
    auto made = make_plain_client(lane, options);
    ASSERT_TRUE(made) << made.error();
    ClientPtr client = *made;
    if (lanes) lanes->start();
    FakeUpstream up;
    up.set_handler([](const testing::RecordedRequest&) {
      FakeReply r = FakeReply::json(200, "{}");
      r.head_delay = 50ms;  // the two requests of a burst overlap
      return r;
    });
    const auto two_at_once = [&] {
      return exchange(*client, post(up.url("/x"), "{}")) && exchange(*client, post(up.url("/x"), "{}"));
    };
    const auto [first, second] =
        asio::co_spawn(*lane[0],
                       [&]() -> asio::awaitable<std::pair<unsigned, unsigned>> {
                         co_await two_at_once();
                         auto [a, b] = co_await two_at_once();
                         co_return std::pair{a.status, b.status};
                       }(),
                       asio::use_future)
            .get();
    EXPECT_EQ(first, 200u);
    EXPECT_EQ(second, 200u);
    const std::size_t opened = up.connections();
    if (on_lane) EXPECT_EQ(opened, 2u);
    else EXPECT_LE(opened, 3u);
    EXPECT_TRUE(up.wait_for_closed_connections(opened - 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(up.closed_connections(), opened - 1);  // one kept

    client.reset();
    if (lanes) lanes->stop();
    guard.reset();
    bare.stop();
    if (bare_thread.joinable()) bare_thread.join();
  }
}

TEST(UpstreamText, SendErrorAndReasons) {
  EXPECT_EQ(send_error_message("https://u:p@api.example/v1/chat?key=secret#f"),
            "error sending request for url (https://api.example/v1/chat)");
  EXPECT_EQ(canonical_reason(404), "Not Found");
  EXPECT_EQ(canonical_reason(429), "Too Many Requests");
  EXPECT_EQ(canonical_reason(799), "");
}

}  // namespace
}  // namespace morlith::upstream
