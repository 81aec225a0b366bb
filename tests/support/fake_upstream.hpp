// File: support/fake_upstream.hpp
//
// A scriptable fake Chat Completions upstream on 127.0.0.1 with a free port,
// served from its own thread. Each request is recorded and answered with the
// next queued reply (or the default, or what a handler returns): a status,
// header fields, body pieces written one by one after their delays, and
// then a clean end (the connection stays usable), a reset, or a hang (the
// connection stays open and silent until the fake is destroyed).
//
// Example:
//   FakeUpstream up;
//   up.push(FakeReply::sse({R"({"choices":[]})"}));         // then "data: [DONE]"
//   up.push(FakeReply::json(429, R"({"error":"slow down"})"));
//   FakeReply broken = FakeReply::sse({"{}"}, false);
//   broken.end = FakeReply::End::kReset;
//   up.push(broken);
//   FakeReply held = FakeReply::json(200, "{}");
//   held.gate = std::make_shared<FakeGate>();  // held.gate->open() lets it go
//   up.push(held);
//   ... call up.url("/v1/chat/completions") ...
//   ASSERT_TRUE(up.wait_for_requests(1));
//   EXPECT_EQ(up.requests()[0].header("authorization"), "Bearer k");
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morlith::testing {

// A gate that replies wait at (FakeReply::gate): shut until open() is
// called, then open for good.
class FakeGate {
 public:
  void open() { open_.store(true); }
  [[nodiscard]] bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct FakeReply {
  struct Piece {
    std::chrono::milliseconds delay{0};  // waited before the piece is written
    std::string bytes;
  };
  enum class End {
    kClean,  // end the body properly; the connection serves the next request
    kReset,  // reset the connection (after the pieces, or instead of the head)
    kHang,   // write nothing more and keep the connection open
  };

  unsigned status = 200;
  std::string reason;  // empty: the usual phrase for common codes, else "Status"
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> body;
  End end = End::kClean;
  bool send_head = true;  // false: end (reset or hang) before the status line
  std::chrono::milliseconds head_delay{0};
  // When set, the reply is held before its head (and its head delay) until
  // the gate opens: a request that stays in flight for as long as a test
  // needs, without a guess at a delay.
  std::shared_ptr<FakeGate> gate;
  // true: "Transfer-Encoding: chunked", one chunk per piece. false: pieces
  // written as they are, with a Content-Length of their total added unless
  // `headers` has one.
  bool chunked = true;
  // After a clean end: when no next request has come within this time, the
  // connection is closed (zero: it stays open).
  std::chrono::milliseconds close_idle_after{0};

  // json(): `status` with "Content-Type: application/json" and `body`.
  static FakeReply json(unsigned status, std::string body);
  // sse(): 200 "text/event-stream", one piece "data: <d>\n\n" per element,
  // then "data: [DONE]\n\n" when `done`.
  static FakeReply sse(const std::vector<std::string>& data, bool done = true);
  // hang(): accepts the request and never answers.
  static FakeReply hang();
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header named `name` (any case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  // Queues a reply; queued replies are used in order, one per request.
  void push(FakeReply reply);
  // The reply once the queue is empty (at first: 500 "no scripted reply").
  void set_default(FakeReply reply);
  // When set, decides every reply (the queue and the default are unused).
  void set_handler(std::function<FakeReply(const RecordedRequest&)> handler);

  // Every request received so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests have arrived; false after `timeout`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `n` connections have been closed by the client (or reset);
  // false after `timeout`.
  bool wait_for_closed_connections(std::size_t n,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  [[nodiscard]] std::size_t connections() const;
  // Connections closed by the client (or reset) so far.
  [[nodiscard]] std::size_t closed_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morlith::testing
