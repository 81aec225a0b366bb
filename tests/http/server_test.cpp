#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "runtime/lanes.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace morlith::http {
namespace {

namespace asio = boost::asio;
using testing::TestConnection;
using testing::TestServer;
using namespace std::chrono_literals;

// Polls `flag` until it is set; returns false when the coroutine was
// cancelled (during a wait, or between two of them).
asio::awaitable<bool> wait_for_flag(const std::atomic<bool>& flag) {
  while (!flag.load()) {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

bool wait_true(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag.load(); ++i) std::this_thread::sleep_for(5ms);
  return flag.load();
}

Handler echo() {
  return [](Request& req) -> asio::awaitable<Response> {
    co_return text(200, req.method_text + " " + req.path + " " + req.body);
  };
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A log output that takes nothing (a full pipe nobody reads, a paused
// terminal) holds up no request: the lanes hand their lines to the log's own
// thread, which drops what its queue cannot hold while it waits, and counts
// it. Every line logged shows up in the end, or in a count.
TEST(Server, RequestsAreAnsweredWhileTheLogOutputIsBlocked) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fill(4096, 'x');
  std::size_t filled = 0;
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  for (ssize_t n; (n = write(fds[1], fill.data(), fill.size())) > 0;) filled += static_cast<std::size_t>(n);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);  // full and blocking: the log's thread waits in write()
  auto sink = std::make_shared<log::FdSink>(fds[1], true, false, 4096);
  log::install(sink, log::Filter::default_filter());
  int logged = 0;
  for (; logged < 1000 && sink->dropped() == 0; ++logged) log::get("morlith").info("filling the queue {}", logged);
  ASSERT_GT(sink->dropped(), 0u);
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/a", [](Request& req) -> asio::awaitable<Response> {
    log::get("morlith::http").info("serving {}", req.path);
    log::get("morlith::http").warn("a warning is handed over at once");
    co_return text(200, "served");
  }));
  {
    TestServer s(std::move(r));
    for (int i = 0; i < 3; ++i) {
      const auto resp = testing::http_request(s.port(), "GET", "/a");
      EXPECT_EQ(resp.status, 200u);
      EXPECT_EQ(resp.body, "served");
      logged += 2;
    }
  }

  std::string out;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  });
  const std::uint64_t dropped = sink->dropped();
  log::install(nullptr, log::Filter::default_filter());
  sink.reset();  // writes what is queued and the count, then closes the pipe
  reader.join();
  close(fds[0]);
  ASSERT_GE(out.size(), filled);
  int written = 0;
  std::uint64_t counted = 0;
  constexpr std::string_view kNotice = " WARN morlith::log: ";
  std::size_t start = filled;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (const auto at = line.find(kNotice); at != std::string::npos) {
      counted += std::stoull(line.substr(at + kNotice.size()));
    } else {
      ++written;
    }
  }
  EXPECT_EQ(counted, dropped);
  EXPECT_EQ(written + static_cast<int>(counted), logged) << "every line written or counted";
}

TEST(Server, KeepAliveServesRequestsInSequence) {
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/a", echo()));
  ASSERT_TRUE(r.add(Method::kPost, "/a", echo()));
  TestServer s(std::move(r));
  TestConnection c(s.port());
  // Two requests sent back to back (pipelined) plus a third afterwards.
  c.send(get("/a?x=1") + "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc");
  auto r1 = c.read_response();
  auto r2 = c.read_response();
  EXPECT_EQ(r1.body, "GET /a ");
  EXPECT_EQ(r2.body, "POST /a abc");
  c.send(get("/a"));
  EXPECT_EQ(c.read_response().status, 200u);
  EXPECT_TRUE(r1.keep_alive);
}

// What an answer keeps until it is written is let go once it has been,
// while the connection stays open for the next request.
TEST(Server, AnswerLetsGoOfWhatItKeptOnceWritten) {
  struct Probe {
    explicit Probe(std::atomic<bool>& flag) : released(flag) {}
    ~Probe() { released.store(true); }
    std::atomic<bool>& released;
  };
  std::atomic<bool> released{false};
  std::atomic<bool> held_by_handler{false};
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/kept", [&](Request&) -> asio::awaitable<Response> {
    released = false;
    Response res = text(200, "kept");
    res.keep_until_written = std::make_shared<const Probe>(released);
    held_by_handler = !released.load();
    co_return res;
  }));
  TestServer s(std::move(r));
  TestConnection c(s.port());
  c.send(get("/kept"));
  const auto answer = c.read_response();
  EXPECT_EQ(answer.body, "kept");
  EXPECT_TRUE(answer.keep_alive);
  EXPECT_TRUE(held_by_handler.load());
  EXPECT_TRUE(wait_true(released));
  c.send(get("/kept"));
  EXPECT_EQ(c.read_response().status, 200u);
}

TEST(Server, ConnectionCloseIsHonoured) {
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/a", echo()));
  TestServer s(std::move(r));
  TestConnection c(s.port());
  c.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200u);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(Server, FrameworkAnswers) {
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/files/:id", [](Request& req) -> asio::awaitable<Response> {
    co_return text(200, "id=" + std::string(*req.param("id")));
  }));
  ASSERT_TRUE(r.add(Method::kGet, "/boom", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return text(200, "");
  }));
  TestServer s(std::move(r));
  struct Case {
    std::string_view name;
    std::string raw;
    unsigned status;
    std::string_view body;
  };
  const Case cases[] = {
      {"decoded parameter", get("/files/a%20b"), 200, "id=a b"},
      {"parameter not UTF-8", get("/files/%FF"), 400, "Invalid URL: path parameter is not valid UTF-8"},
      {"wrong method", "DELETE /files/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, ""},
      {"no fallback", get("/nope"), 404, ""},
      {"handler throws", get("/boom"), 500, "internal server error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(s.port());
    conn.send(c.raw);
    const auto resp = conn.read_response();
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    // Every one of these leaves the connection usable.
    conn.send(get("/files/next"));
    EXPECT_EQ(conn.read_response().body, "id=next");
  }
  TestConnection conn(s.port());
  conn.send("DELETE /files/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(conn.read_response().header("allow"), "GET, HEAD");
}

TEST(Server, HeadUsesGetWithoutBody) {
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/a", echo()));
  TestServer s(std::move(r));
  TestConnection c(s.port());
  c.send("HEAD /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto head = c.read_header();
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "8");  // "HEAD /a ", the length of the GET handler's body
  c.send(get("/a"));  // no body bytes came in between
  EXPECT_EQ(c.read_response().body, "GET /a ");
}

TEST(Server, MalformedRequestGets400AndClose) {
  Router r;
  TestServer s(std::move(r));
  TestConnection c(s.port());
  c.send("GET /a HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 400u);
  EXPECT_TRUE(c.closed_by_peer());
}

// Streamed body: the handler sums the bytes it pulls and reports a failure.
Handler counting_upload() {
  return [](Request& req) -> asio::awaitable<Response> {
    std::size_t total = 0;
    for (;;) {
      auto piece = co_await req.body_reader->read_some();
      if (!piece) {
        co_return text(400, piece.error().kind == BodyError::Kind::kTooLarge ? "too large" : "io");
      }
      if (!*piece) break;
      total += (*piece)->size();
    }
    co_return text(200, std::to_string(total));
  };
}

// Hostile framing: each request is answered with the status below and the
// connection closed; no exception of the parser escapes, and the server
// keeps serving.
TEST(Server, BrokenFramingIsRefusedAndTheServerKeepsServing) {
  auto routes = [] {
    Router r;
    EXPECT_TRUE(r.add(Method::kGet, "/health", echo()));
    EXPECT_TRUE(r.add(Method::kPost, "/up", counting_upload(), BodyMode::kStreamed));
    return r;
  };
  TestServer standard(routes());
  TestServer roomy(routes(), ServerOptions{.header_limit = 1024 * 1024});
  const std::string chunked_get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked_post = "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string long_value(65534, 't');
  std::string many_lines;
  while (many_lines.size() < 80 * 1024) many_lines += "X-T: t\r\n";
  auto with_coding = [](std::string_view coding) {
    return "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + std::string(coding) +
           "\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  };
  struct Case {
    std::string_view name;
    bool roomy;
    std::string raw;
    unsigned status;
  };
  const Case cases[] = {
      {"trailer field past the header limit", false, chunked_get + "0\r\nX-T: " + long_value + "\r\n\r\n", 431},
      {"trailer field too large for the parser", true, chunked_get + "0\r\nX-T: " + long_value + "\r\n\r\n",
       400},
      {"header field too large for the parser", true,
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-T: " + long_value + "\r\n\r\n", 400},
      {"many small trailer lines", false, chunked_get + "0\r\n" + many_lines + "\r\n", 431},
      {"many small trailer lines, streamed body", false, chunked_post + "0\r\n" + many_lines + "\r\n", 431},
      {"chunk size not hex", false, chunked_get + "zz\r\nabc\r\n0\r\n\r\n", 400},
      {"negative chunk size", false, chunked_get + "-5\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk size of 19 digits", false, chunked_get + "1000000000000000000\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk data without CRLF", false, chunked_get + "3\r\nabcX\r\n0\r\n\r\n", 400},
      {"chunk size not hex, streamed body", false, chunked_post + "zz\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked, identity", false, with_coding("chunked, identity"), 400},
      {"chunked twice", false, with_coding("chunked, chunked"), 400},
      {"xchunked", false, with_coding("xchunked"), 501},
      {"gzip, chunked", false, with_coding("gzip, chunked"), 501},
      {"empty coding", false, with_coding(""), 400},
      {"two Host fields", false, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer& s = c.roomy ? roomy : standard;
    {
      TestConnection conn(s.port());
      conn.send(c.raw);
      EXPECT_EQ(conn.read_response().status, c.status);
      EXPECT_TRUE(conn.closed_by_peer());
    }
    TestConnection next(s.port());
    next.send(get("/health"));
    EXPECT_EQ(next.read_response().body, "GET /health ");
  }
  {
    SCOPED_TRACE("a trailer within the limit is accepted");
    TestConnection conn(standard.port());
    conn.send(chunked_get + "3\r\nabc\r\n0\r\nX-T: t\r\n\r\n" + get("/health"));
    EXPECT_EQ(conn.read_response().body, "GET /health abc");
    EXPECT_EQ(conn.read_response().body, "GET /health ");
  }
}

TEST(Server, BodyLimit) {
  Router r;
  ASSERT_TRUE(r.add(Method::kPost, "/a", echo()));
  TestServer s(std::move(r), ServerOptions{.body_limit = 10});
  {
    SCOPED_TRACE("at the limit");
    TestConnection c(s.port());
    c.send("POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(c.read_response().body, "POST /a 0123456789");
  }
  {
    SCOPED_TRACE("announced length over the limit: refused before any byte is read");
    TestConnection c(s.port());
    c.send("POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n");
    const auto resp = c.read_response();
    EXPECT_EQ(resp.status, 413u);
    EXPECT_FALSE(resp.keep_alive);
  }
  {
    SCOPED_TRACE("chunked body growing over the limit");
    TestConnection c(s.port());
    c.send("POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 413u);
  }
  {
    SCOPED_TRACE("chunked body within the limit");
    TestConnection c(s.port());
    c.send("POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_response().body, "POST /a abcde");
  }
}

TEST(Server, BodyIsReadWholeHoweverItArrives) {
  Router r;
  ASSERT_TRUE(r.add(Method::kPost, "/a", echo()));
  TestServer s(std::move(r));
  const std::string head = "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;  // sent 30 ms apart
  };
  const Case cases[] = {
      {"with the header", {head + "0123456789"}},
      {"partly with the header", {head + "0123", "456789"}},
      {"after the header", {head, "0123456789"}},
      {"with the next request", {head + "0123456789" + head + "abcdefghij"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(s.port());
    for (const std::string& piece : c.pieces) {
      conn.send(piece);
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(conn.read_response().body, "POST /a 0123456789");
    if (c.name == "with the next request") {
      EXPECT_EQ(conn.read_response().body, "POST /a abcdefghij");
    }
  }
}

TEST(Server, TimeLimitsCoverSocketWaitsNotHandlers) {
  Router r;
  ASSERT_TRUE(r.add(Method::kPost, "/a", echo()));
  ASSERT_TRUE(r.add(Method::kGet, "/slow", [](Request&) -> asio::awaitable<Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return text(200, "late");
  }));
  TestServer s(std::move(r), ServerOptions{.idle_timeout = 150ms, .io_timeout = 150ms});
  {
    SCOPED_TRACE("a handler slower than both limits still answers");
    TestConnection c(s.port());
    c.send(get("/slow"));
    EXPECT_EQ(c.read_response().body, "late");
    c.send(get("/slow"));  // and the connection still serves
    EXPECT_EQ(c.read_response().body, "late");
  }
  {
    SCOPED_TRACE("an idle connection is closed");
    TestConnection c(s.port());
    c.send(get("/slow"));
    EXPECT_EQ(c.read_response().body, "late");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  }
  {
    SCOPED_TRACE("a body that stops coming ends the connection");
    TestConnection c(s.port());
    c.send("POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n012");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(Server, BodyLimitMegabytesSaturate) {
  EXPECT_EQ(body_limit_bytes(100), 104857600u);
  EXPECT_EQ(body_limit_bytes(0), 0u);
  EXPECT_EQ(body_limit_bytes(UINT64_MAX / 1048576), (UINT64_MAX / 1048576) * 1048576);
  EXPECT_EQ(body_limit_bytes(UINT64_MAX / 1048576 + 1), UINT64_MAX);
  EXPECT_EQ(body_limit_bytes(UINT64_MAX), UINT64_MAX);
}

TEST(Server, ExpectContinueGetsInterimAnswer) {
  Router r;
  ASSERT_TRUE(r.add(Method::kPost, "/a", echo()));
  TestServer s(std::move(r));
  TestConnection c(s.port());
  c.send("POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_header().status, 100u);
  c.send("hi");
  EXPECT_EQ(c.read_response().body, "POST /a hi");
}

TEST(Server, StreamedBody) {
  Router r;
  ASSERT_TRUE(r.add(Method::kPost, "/up", counting_upload(), BodyMode::kStreamed));
  TestServer s(std::move(r), ServerOptions{.body_limit = 100000, .io_timeout = 5min});
  struct Case {
    std::string_view name;
    std::string raw;
    std::string_view body;
  };
  const std::string big(90000, 'x');
  const Case cases[] = {
      {"content length", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 90000\r\n\r\n" + big, "90000"},
      {"chunked", "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "3"},
      // Refused at the first read, whether the body comes or not: without
      // it, the answer comes within the client's read deadline (10 s), far
      // below the server's read time-out, so it did not wait for the body.
      {"announced too large", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100001\r\n\r\n" + std::string(100001, 'x'),
       "too large"},
      {"announced too large, no body sent", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 107374182400\r\n\r\n",
       "too large"},
      {"announced too large, waiting to continue",
       "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100001\r\nExpect: 100-continue\r\n\r\n", "too large"},
      {"chunked too large",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n15F90\r\n" + big + "\r\n15F90\r\n" +
           big + "\r\n0\r\n\r\n",
       "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(s.port());
    conn.send(c.raw);
    EXPECT_EQ(conn.read_response().body, c.body);
  }
}

// An event source over a script: fixed chunks, then optionally a wait that
// only cancellation ends, or an exception.
class ScriptedSource : public EventSource {
 public:
  enum class Then { kEnd, kBlock, kThrow };
  // `pace`: how long each chunk takes to come.
  ScriptedSource(std::vector<std::string> chunks, Then then, std::atomic<bool>& cancelled,
                 std::chrono::milliseconds pace = {})
      : chunks_(std::move(chunks)), then_(then), cancelled_(cancelled), pace_(pace) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (i_ < chunks_.size()) {
      if (pace_.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, pace_);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return chunks_[i_++];
    }
    if (then_ == Then::kThrow) throw std::runtime_error("source broke");
    if (then_ == Then::kBlock) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) cancelled_ = true;
    }
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  Then then_;
  std::atomic<bool>& cancelled_;
  std::chrono::milliseconds pace_;
  std::size_t i_ = 0;
};

TEST(Server, EventStreamWritesOneChunkPerEventAndKeepsConnection) {
  std::atomic<bool> cancelled{false};
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/events", [&](Request&) -> asio::awaitable<Response> {
    co_return event_stream(std::make_shared<ScriptedSource>(
        std::vector<std::string>{format_event("a", "1"), format_event("b", "2")}, ScriptedSource::Then::kEnd,
        cancelled));
  }));
  ASSERT_TRUE(r.add(Method::kGet, "/a", echo()));
  TestServer s(std::move(r));
  TestConnection c(s.port());
  c.send(get("/events"));
  const auto head = c.read_header();
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(c.read_chunk(), "event: a\ndata: 1\n\n");
  EXPECT_EQ(c.read_chunk(), "event: b\ndata: 2\n\n");
  EXPECT_EQ(c.read_chunk(), std::nullopt);
  c.send(get("/a"));
  EXPECT_EQ(c.read_response().body, "GET /a ");
  EXPECT_FALSE(cancelled);
}

TEST(Server, EventStreamKeepAliveThenCancelWhenClientLeaves) {
  std::atomic<bool> cancelled{false};
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/events", [&](Request&) -> asio::awaitable<Response> {
    co_return event_stream(std::make_shared<ScriptedSource>(std::vector<std::string>{format_event("a", "1")},
                                                            ScriptedSource::Then::kBlock, cancelled));
  }));
  TestServer s(std::move(r), ServerOptions{.keep_alive_interval = 20ms});
  TestConnection c(s.port());
  c.send(get("/events"));
  EXPECT_EQ(c.read_header().status, 200u);
  EXPECT_EQ(c.read_chunk(), "event: a\ndata: 1\n\n");
  // The pending next() is not disturbed by the keep-alive comments.
  EXPECT_EQ(c.read_chunk(), ":\n\n");
  EXPECT_EQ(c.read_chunk(), ":\n\n");
  EXPECT_FALSE(cancelled);
  c.close();
  EXPECT_TRUE(wait_true(cancelled));
}

// The keep-alive interval counts from the last write: a stream whose events
// come more often than that gets no comments, however long it runs.
TEST(Server, EventStreamSendsNoKeepAliveWhileEventsFlow) {
  std::atomic<bool> cancelled{false};
  std::vector<std::string> events;
  for (int i = 0; i < 10; ++i) events.push_back(format_event("tick", std::to_string(i)));
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/events", [&](Request&) -> asio::awaitable<Response> {
    co_return event_stream(std::make_shared<ScriptedSource>(events, ScriptedSource::Then::kEnd, cancelled, 50ms));
  }));
  TestServer s(std::move(r), ServerOptions{.keep_alive_interval = 300ms});
  TestConnection c(s.port());
  c.send(get("/events"));
  EXPECT_EQ(c.read_header().status, 200u);
  for (const std::string& event : events) EXPECT_EQ(c.read_chunk(), event);
  EXPECT_EQ(c.read_chunk(), std::nullopt);
}

// Events larger than the socket takes at once reach a client that starts
// reading late whole and in order, and the stream still ends properly.
TEST(Server, EventStreamLargeEventsReachALateReaderWhole) {
  std::atomic<bool> cancelled{false};
  std::vector<std::string> events;
  for (const char c : {'x', 'y', 'z'}) events.push_back("data: " + std::string(std::size_t{3} << 20, c) + "\n\n");
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/events", [&](Request&) -> asio::awaitable<Response> {
    co_return event_stream(std::make_shared<ScriptedSource>(events, ScriptedSource::Then::kEnd, cancelled));
  }));
  TestServer s(std::move(r));
  TestConnection c(s.port());
  c.send(get("/events"));
  EXPECT_EQ(c.read_header().status, 200u);
  std::this_thread::sleep_for(200ms);  // the socket's buffers fill meanwhile
  for (const std::string& event : events) {
    const auto chunk = c.read_chunk();
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(*chunk == event) << "a chunk of " << chunk->size() << " bytes differs";
  }
  EXPECT_EQ(c.read_chunk(), std::nullopt);
  EXPECT_TRUE(c.saw_last_chunk());
}

TEST(Server, EventStreamSourceFailureEndsTheStream) {
  std::atomic<bool> cancelled{false};
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/events", [&](Request&) -> asio::awaitable<Response> {
    co_return event_stream(std::make_shared<ScriptedSource>(std::vector<std::string>{"data: x\n\n"},
                                                            ScriptedSource::Then::kThrow, cancelled));
  }));
  TestServer s(std::move(r));
  TestConnection c(s.port());
  c.send(get("/events"));
  EXPECT_EQ(c.read_header().status, 200u);
  EXPECT_EQ(c.read_chunk(), "data: x\n\n");
  EXPECT_EQ(c.read_chunk(), std::nullopt);
}

TEST(Server, GracefulShutdownFinishesRequestsInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/slow", [&](Request&) -> asio::awaitable<Response> {
    entered = true;
    co_await wait_for_flag(release);
    co_return text(200, "finished");
  }));
  ASSERT_TRUE(r.add(Method::kGet, "/a", echo()));
  TestServer s(std::move(r));

  TestConnection idle(s.port());
  idle.send(get("/a"));
  EXPECT_EQ(idle.read_response().status, 200u);  // now idle in keep-alive

  TestConnection busy(s.port());
  busy.send(get("/slow"));
  ASSERT_TRUE(wait_true(entered));

  s.shutdown(std::chrono::seconds(10));
  EXPECT_TRUE(idle.closed_by_peer());  // the idle connection closes at once
  release = true;
  const auto resp = busy.read_response();
  EXPECT_EQ(resp.body, "finished");
  EXPECT_FALSE(resp.keep_alive);
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_TRUE(s.wait_stopped());
  EXPECT_EQ(s.server().connection_count(), 0u);
}

TEST(Server, SecondListenerOnTheSamePortFails) {
  TestServer first(Router{});
  asio::io_context io;
  asio::io_context* const lane[] = {&io};
  Server second(io, lane, std::make_shared<const Router>(), ServerOptions{});
  const auto bound = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), std::errc::address_in_use);
  EXPECT_FALSE(second.listen("not an address", 0));
  // A server needs at least one lane to serve on.
  EXPECT_THROW(Server(io, {}, std::make_shared<const Router>(), ServerOptions{}), std::invalid_argument);
}

TEST(Server, ShutdownDrainDeadlineCancelsWhatIsLeft) {
  std::atomic<bool> entered{false};
  std::atomic<bool> never{false};
  std::atomic<bool> handler_cancelled{false};
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/stuck", [&](Request&) -> asio::awaitable<Response> {
    entered = true;
    if (!co_await wait_for_flag(never)) handler_cancelled = true;
    co_return text(200, "late");
  }));
  TestServer s(std::move(r));
  TestConnection busy(s.port());
  busy.send(get("/stuck"));
  ASSERT_TRUE(wait_true(entered));
  s.shutdown(30ms);
  EXPECT_TRUE(s.wait_stopped());
  EXPECT_TRUE(wait_true(handler_cancelled));
  // The cancelled handler's answer still goes out, then the connection closes.
  EXPECT_EQ(busy.read_response().body, "late");
  EXPECT_TRUE(busy.closed_by_peer());
}

// A source that only waits on others' work: blocks until cancelled, then
// says goodbye when the server stops.
class FollowerSource : public EventSource {
 public:
  explicit FollowerSource(std::atomic<bool>& pulled) : pulled_(pulled) {}
  asio::awaitable<std::optional<std::string>> next() override {
    pulled_ = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }
  std::optional<std::string> on_server_stop() override { return format_event("bye", "stop"); }
  bool ends_at_server_stop() const override { return true; }

 private:
  std::atomic<bool>& pulled_;
};

// A stream whose source ends at the server's stop does not hold the drain:
// open when the stop begins, or begun while the server stops, it ends at
// once with its last words and a properly ended body.
TEST(Server, StreamThatEndsAtTheStopDoesNotHoldTheDrain) {
  for (const bool begun_during_the_stop : {false, true}) {
    SCOPED_TRACE(begun_during_the_stop ? "begun during the stop" : "open at the stop");
    std::atomic<bool> entered{false};
    std::atomic<bool> release{!begun_during_the_stop};
    std::atomic<bool> pulled{false};
    Router r;
    ASSERT_TRUE(r.add(Method::kGet, "/follow", [&](Request&) -> asio::awaitable<Response> {
      entered = true;
      co_await wait_for_flag(release);
      co_return event_stream(std::make_shared<FollowerSource>(pulled));
    }));
    TestServer s(std::move(r));
    TestConnection c(s.port());
    c.send(get("/follow"));
    ASSERT_TRUE(wait_true(entered));
    if (!begun_during_the_stop) {
      EXPECT_EQ(c.read_header().status, 200u);
      ASSERT_TRUE(wait_true(pulled));
    }
    s.shutdown(std::chrono::minutes(1));
    if (begun_during_the_stop) {
      // Once the stop has reached the connection (else the stream is open
      // at the stop, as in the first case).
      std::this_thread::sleep_for(50ms);
      release = true;
      EXPECT_EQ(c.read_header().status, 200u);
    }
    EXPECT_EQ(c.read_chunk(), format_event("bye", "stop"));
    EXPECT_EQ(c.read_chunk(), std::nullopt);
    EXPECT_TRUE(c.saw_last_chunk());
    EXPECT_TRUE(s.wait_stopped());  // well before the drain's minute
  }
}

// An answer that comes once shutdown() has returned says that the connection
// closes, though the stop has not reached the connection yet: the handler
// holds the lane until then, so the stop's word to the connection waits
// behind it. Alike for a plain answer and an event stream; a stream whose
// source ends at the stop ends at once with its last words.
TEST(Server, AnswersAfterTheStopBeganCloseTheConnection) {
  enum class Kind { kText, kStream, kStreamEndingAtStop };
  struct Case {
    const char* name;
    Kind kind;
    std::string body;
  };
  const Case cases[] = {
      {"plain answer", Kind::kText, "finished"},
      {"event stream", Kind::kStream, format_event("a", "1")},
      {"stream that ends at the stop", Kind::kStreamEndingAtStop, format_event("bye", "stop")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> entered{false};
    std::atomic<bool> stop_began{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> pulled{false};
    Router r;
    ASSERT_TRUE(r.add(Method::kGet, "/late", [&](Request&) -> asio::awaitable<Response> {
      entered = true;
      (void)wait_true(stop_began);  // blocks the lane
      switch (c.kind) {
        case Kind::kText:
          co_return text(200, "finished");
        case Kind::kStream:
          co_return event_stream(std::make_shared<ScriptedSource>(std::vector<std::string>{format_event("a", "1")},
                                                                  ScriptedSource::Then::kEnd, cancelled));
        case Kind::kStreamEndingAtStop:
          co_return event_stream(std::make_shared<FollowerSource>(pulled));
      }
      co_return text(500, "unknown case");
    }));
    TestServer s(std::move(r));
    TestConnection conn(s.port());
    conn.send(get("/late"));
    ASSERT_TRUE(wait_true(entered));
    s.shutdown(std::chrono::minutes(1));
    stop_began = true;
    const auto resp = conn.read_response();
    EXPECT_EQ(resp.status, 200u);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_FALSE(resp.keep_alive);
    if (c.kind != Kind::kText) {
      EXPECT_TRUE(conn.saw_last_chunk());
    }
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_TRUE(s.wait_stopped());  // well before the drain's minute
    EXPECT_EQ(s.server().connection_count(), 0u);
  }
}

// A handler that ignores the cancellation is cut off a moment after the
// drain time.
TEST(Server, ShutdownClosesWhatIgnoresTheCancellation) {
  std::atomic<bool> entered{false};
  Router r;
  ASSERT_TRUE(r.add(Method::kGet, "/deaf", [&](Request&) -> asio::awaitable<Response> {
    entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_return text(200, "never");
  }));
  TestServer s(std::move(r));
  TestConnection busy(s.port());
  busy.send(get("/deaf"));
  ASSERT_TRUE(wait_true(entered));
  const auto start = std::chrono::steady_clock::now();
  s.shutdown(30ms);
  EXPECT_TRUE(s.wait_stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(busy.closed_by_peer());
}

// The calling thread's id as text.
std::string thread_text() { return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

// GET /thread answers the id of the thread that serves it.
auto add_thread_route(Router& r) {
  return r.add(Method::kGet, "/thread", [](Request&) -> asio::awaitable<Response> { co_return text(200, thread_text()); });
}

// On lanes, connections are dealt out in turn and each stays on its lane;
// the graceful stop works the same.
TEST(Server, LanesServeEachConnectionOnOneThread) {
  runtime::Lanes lanes(3);
  Router r;
  ASSERT_TRUE(add_thread_route(r));
  Server server(lanes.at(0), lanes.contexts(), std::make_shared<const Router>(std::move(r)), ServerOptions{});
  const auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  lanes.start();
  std::set<std::string> threads;
  std::vector<std::unique_ptr<TestConnection>> connections;
  for (int i = 0; i < 6; ++i) {
    connections.push_back(std::make_unique<TestConnection>(*port));
    auto& c = *connections.back();
    c.send(get("/thread"));
    const std::string first = c.read_response().body;
    c.send(get("/thread"));
    EXPECT_EQ(c.read_response().body, first) << "connection " << i;
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
  std::promise<void> stopped;
  server.shutdown(std::chrono::seconds(5), [&] { stopped.set_value(); });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (auto& c : connections) EXPECT_TRUE(c->closed_by_peer());
  EXPECT_EQ(server.connection_count(), 0u);
  lanes.stop();
}

// A new connection goes to a preferred lane serving at most one connection
// more than the least busy lanes, else to one of the least busy lanes in
// turn; a closed connection gives its lane's place back.
TEST(Server, NewConnectionsGoToTheLeastBusyLanesPreferringTheChosen) {
  runtime::Lanes lanes(3);
  Router r;
  ASSERT_TRUE(add_thread_route(r));
  Server server(lanes.at(0), lanes.contexts(), std::make_shared<const Router>(std::move(r)), ServerOptions{});
  std::atomic<std::size_t> preferred{2};
  server.prefer_lanes([&](std::size_t lane) { return lane == preferred.load(); });
  const auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  lanes.start();
  // Which lane a connection is served on, by its thread.
  std::map<std::string, int> lane_of;
  for (int i = 0; i < 3; ++i) {
    std::promise<std::string> id;
    asio::post(lanes.at(static_cast<unsigned>(i)), [&] { id.set_value(thread_text()); });
    lane_of[id.get_future().get()] = i;
  }
  std::vector<std::unique_ptr<TestConnection>> open;
  const auto lane_serving = [&](TestConnection& c) {
    c.send(get("/thread"));
    const auto it = lane_of.find(c.read_response().body);
    return it == lane_of.end() ? -1 : it->second;
  };
  const auto connect = [&] {
    open.push_back(std::make_unique<TestConnection>(*port));
    return lane_serving(*open.back());
  };
  EXPECT_EQ(connect(), 2);  // none busy: the preferred lane
  EXPECT_EQ(connect(), 2);  // the preferred lane, one more than the others
  EXPECT_EQ(connect(), 0);  // two more on the preferred lane: the least busy, in turn
  EXPECT_EQ(connect(), 1);  // lane 1 the only one serving none
  preferred = 0;
  EXPECT_EQ(connect(), 0);  // lanes 0 and 1 serve one each: the preferred of them
  EXPECT_EQ(connect(), 0);  // lane 0 one more than lane 1: still preferred
  EXPECT_EQ(connect(), 1);  // lane 0 two more: the least busy
  preferred = 99;           // none: the least busy in turn (lanes 1 and 2 now)
  // Lane 1's first connection closes: lane 1 is the least busy again.
  EXPECT_EQ(lane_serving(*open[3]), 1);
  open.erase(open.begin() + 3);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.connection_count() != open.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(connect(), 1);
  std::promise<void> stopped;
  server.shutdown(std::chrono::seconds(5), [&] { stopped.set_value(); });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  lanes.stop();
}

}  // namespace
}  // namespace morlith::http
