// File: support/http_client.hpp
//
// A blocking HTTP/1.1 client for tests: sends raw request bytes over one
// loopback connection and reads responses back, whole or chunk by chunk.
// Reads give up after a few seconds so that a broken server fails the test
// instead of hanging it.
//
// Example:
//   TestConnection c(port);
//   c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
//   TestResponse r = c.read_response();
//   EXPECT_EQ(r.status, 200);
//
//   TestResponse r2 = http_request(port, "POST", "/v1/x", {{"Authorization", "Bearer k"}}, "{}");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morlith::testing {

struct TestResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool keep_alive = false;

  // First header named `name` (any case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class TestConnection {
 public:
  explicit TestConnection(std::uint16_t port);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  void send(std::string_view raw);
  // Reads one whole response. Fails the test (and returns status 0) when the
  // connection closes first.
  TestResponse read_response();
  // Reads only the status line and header fields of a response.
  TestResponse read_header();
  // After read_header() of a chunked response: the next chunk's data, or
  // nothing at the last chunk or when the connection ends.
  std::optional<std::string> read_chunk();
  // After read_header() of a chunked response: the chunks read until their
  // text holds `text` (all of them, joined), or nothing when the body or
  // the connection ends first.
  std::optional<std::string> read_chunks_until(std::string_view text);
  // True once read_chunk() has met the last chunk (a body ended properly,
  // not cut off).
  [[nodiscard]] bool saw_last_chunk() const;
  // True when the server has closed the connection (a read sees its end).
  bool closed_by_peer();
  // Closes our side (the server sees the client go away).
  void close();
  // Ends what we send, keeping the connection open for the answer (the
  // server sees a request body end early).
  void finish_sending();
  // Lets each read wait up to `seconds` (instead of a few) for the server.
  void set_read_timeout(int seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// http_request()
//
// One request on a fresh connection with "Host: 127.0.0.1:<port>" and, when
// `body` is not empty, a Content-Length; returns the response.
TestResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::string_view body = {});

}  // namespace morlith::testing
