// The streamed answer as a client sees it over HTTP, with the real upstream
// client calling the fake upstream.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/router.hpp"
#include "json/writer.hpp"
#include "support/log_capture.hpp"
#include "metrics/metrics.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "responses/live_stream.hpp"
#include "upstream/curl_client.hpp"

namespace morlith::responses {
namespace {

using testing::FakeReply;
using testing::FakeUpstream;

// Holds a fake upstream, a session store, a test server with one POST /stream route, and a
// curl-based upstream client. The route reads api_key, retry_wait and client each time a request
// arrives, so a test may change api_key or retry_wait after construction but before it sends.
struct Rig {
  FakeUpstream upstream;
  SessionStore store;
  std::unique_ptr<testing::TestServer> server;
  std::shared_ptr<upstream::Client> client;  // lives on the server's lane 0: destroyed first

  std::string api_key = "key";
  upstream::Backoff::Wait retry_wait;  // empty: the production timer

  // The router is built before the server, and the client is made after it on the server's io
  // context. This only works because the handler reads `client` when a request comes in, not when
  // the route is registered.
  explicit Rig(http::ServerOptions options = {}) {
    http::Router router;
    (void)router.add(http::Method::kPost, "/stream", [this](http::Request&) -> boost::asio::awaitable<http::Response> {
      Context in;
      in.chat.model = "m";
      in.chat.stream = true;
      in.response_id = "resp_h";
      in.model = "m";
      in.route.url = upstream.url("/v1/chat/completions");
      in.route.api_key = std::make_shared<const std::string>(api_key);
      auto services = std::make_shared<Services>();
      services->http_client = client;
      // The tests read the result back through rig.store, which relies on this SessionStore, built
      // from it, reaching the same records.
      services->session_store = std::make_shared<SessionStore>(store);
      services->executor = std::make_shared<LocalExecutorConfig>();
      services->retry_wait = retry_wait;
      co_return translate_stream(std::move(services), std::move(in));
    });
    server = std::make_unique<testing::TestServer>(std::move(router), options);
    // The client's one engine runs on lane 0; requests on the other lane
    // reach it there.
    boost::asio::io_context* const lane0[] = {&server->io()};
    // The result of make_curl_client is dereferenced without a check, so the Rig assumes the
    // client was made.
    client = *upstream::make_curl_client(lane0);
  }
};

// Collects the text between each "event: " and the next newline, in order. For example, "event:
// a\ndata: {}\n\nevent: b\n" gives {"a", "b"}. The 7 is the length of "event: ".
std::vector<std::string> event_names(const std::string& body) {
  std::vector<std::string> names;
  for (std::size_t pos = 0; (pos = body.find("event: ", pos)) != std::string::npos; pos += 7) {
    names.push_back(body.substr(pos + 7, body.find('\n', pos) - pos - 7));
  }
  return names;
}

// Two upstream SSE chunks give two text deltas between the opening and closing events of a single
// message item.
TEST(StreamOverHttp, ClientReadsTheTranslatedStream) {
  Rig rig;
  rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"Hel"}}]})",
                                    R"({"choices":[{"delta":{"content":"lo"}}]})"}));
  auto resp = testing::http_request(rig.server->port(), "POST", "/stream", {}, "{}");
  EXPECT_EQ(resp.status, 200u);
  EXPECT_EQ(resp.header("content-type"), "text/event-stream");
  EXPECT_EQ(event_names(resp.body),
            (std::vector<std::string>{"response.created", "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  // Waits until the fake upstream has recorded the request before reading it.
  ASSERT_TRUE(rig.upstream.wait_for_requests(1));
  const auto req = rig.upstream.requests()[0];
  EXPECT_EQ(req.header("authorization"), "Bearer key");
  // The messages list is empty because the handler's Context sets none; the "{}" request body
  // plays no part.
  EXPECT_EQ(req.body, R"({"model":"m","messages":[],"stream":true})");
  EXPECT_EQ(rig.store.get_response("resp_h")->at("status"), "completed");
}

// A 450 ms head delay against a 100 ms keep-alive interval leaves several intervals with no
// upstream bytes. At least one ":\n\n" comment must reach the client, and the stream must still
// end completed.
TEST(StreamOverHttp, KeepAliveCommentsWhileTheUpstreamIsSilent) {
  http::ServerOptions options;
  options.keep_alive_interval = std::chrono::milliseconds(100);
  Rig rig(options);
  FakeReply slow = FakeReply::sse({R"({"choices":[{"delta":{"content":"late"}}]})"});
  slow.head_delay = std::chrono::milliseconds(450);
  rig.upstream.push(slow);
  auto resp = testing::http_request(rig.server->port(), "POST", "/stream", {}, "{}");
  EXPECT_NE(resp.body.find(":\n\n"), std::string::npos);
  EXPECT_EQ(event_names(resp.body).back(), "response.completed");
}

TEST(StreamOverHttp, ClientGoneMidStreamDropsTheUpstreamTransfer) {
  // Log capture is set to debug, so even debug-level output is checked for ERROR lines.
  testing_support::LogCapture logs("morlith=debug");
  Rig rig;
  FakeReply reply = FakeReply::sse({R"({"choices":[{"delta":{"content":"first"}}]})"}, false);
  // kHang keeps the upstream connection open after the one chunk, so the stream is still open when
  // the client leaves.
  reply.end = FakeReply::End::kHang;
  rig.upstream.push(reply);
  testing::TestConnection c(rig.server->port());
  c.send("POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  auto head = c.read_header();
  ASSERT_EQ(head.status, 200u);
  std::optional<std::string> first_text = c.read_chunks_until("response.output_text.delta");
  ASSERT_TRUE(first_text.has_value());
  std::string seen = std::move(*first_text);
  c.close();
  // The fake upstream must see its connection closed within 5 s, which shows the server dropped
  // the transfer once the client went away.
  EXPECT_TRUE(rig.upstream.wait_for_closed_connections(1, std::chrono::seconds(5)));
  // The response the client left is finished: "incomplete", as stored.
  for (int i = 0; i < 500 && rig.store.response_status("resp_h") == "in_progress"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rig.store.response_status("resp_h"), "incomplete");
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// The client leaves while the stream waits (between retries, or for a slow
// upstream): the stream ends quietly, with no ERROR line.
TEST(StreamOverHttp, ClientGoneDuringAWaitLogsNoError) {
  struct Case {
    std::string_view name;
    FakeReply reply;
  };
  FakeReply slow_head = FakeReply::sse({R"({"choices":[{"delta":{"content":"late"}}]})"});
  slow_head.head_delay = std::chrono::seconds(3);
  // A 503 reply sends the stream into a retry wait on the production timer. A 3 s head delay keeps
  // it waiting for headers. In both cases the client leaves during the wait.
  const Case cases[] = {
      {"retry wait", FakeReply::json(503, R"({"error":"busy"})")},
      {"slow upstream", slow_head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs("morlith=debug");
    Rig rig;
    rig.upstream.push(c.reply);
    testing::TestConnection conn(rig.server->port());
    conn.send("POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_EQ(conn.read_header().status, 200u);
    ASSERT_TRUE(rig.upstream.wait_for_requests(1));
    // 100 ms lets the stream reach its wait before the close. The 300 ms after it gives the server
    // time to notice the close and write any log lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
}

// The drain time runs out while a stream waits for a slow upstream: the
// client gets "response.failed" ("the server is shutting down") and a
// properly ended body, and the stored response is failed the same way.
TEST(StreamOverHttp, ShutdownEndsAnOpenStreamWithAFailureEvent) {
  Rig rig;
  FakeReply reply = FakeReply::sse({R"({"choices":[{"delta":{"content":"first"}}]})"}, false);
  reply.end = FakeReply::End::kHang;
  rig.upstream.push(reply);
  testing::TestConnection c(rig.server->port());
  c.send("POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_EQ(c.read_header().status, 200u);
  std::optional<std::string> first_text = c.read_chunks_until("response.output_text.delta");
  ASSERT_TRUE(first_text.has_value());
  std::string seen = std::move(*first_text);
  // The hanging upstream keeps the stream open past the 200 ms drain, so the server must end it
  // itself.
  rig.server->shutdown(std::chrono::milliseconds(200));
  while (auto chunk = c.read_chunk()) seen += *chunk;
  EXPECT_TRUE(c.saw_last_chunk());
  EXPECT_EQ(event_names(seen).back(), "response.failed");
  EXPECT_NE(seen.find(R"("error":{"code":"server_error","message":"the server is shutting down"})"), std::string::npos);
  // The stored response is checked only after the server has stopped, when the failure must
  // already be recorded.
  EXPECT_TRUE(rig.server->wait_stopped());
  const auto stored = rig.store.get_response("resp_h");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("status"), "failed");
  EXPECT_EQ(json::to_string(stored->at("error")),
            R"({"code":"server_error","message":"the server is shutting down"})");
}

TEST(StreamOverHttp, KeyWithALineBreakIsNeverSent) {
  Rig rig;
  rig.api_key = "sk-1\r\nX-Evil: 1";
  // Any retry wait ends at once, so the test does not sit through the production timer.
  rig.retry_wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  auto resp = testing::http_request(rig.server->port(), "POST", "/stream", {}, "{}");
  // Only the opening event and the failure come out. The key's header text never appears in the
  // body, and the fake upstream records no request.
  EXPECT_EQ(event_names(resp.body), (std::vector<std::string>{"response.created", "response.failed"}));
  EXPECT_NE(resp.body.find(R"("code":"server_error","message":"builder error: )"), std::string::npos) << resp.body;
  EXPECT_EQ(resp.body.find("X-Evil"), std::string::npos);
  EXPECT_TRUE(rig.upstream.requests().empty());
}

}  // namespace
}  // namespace morlith::responses
