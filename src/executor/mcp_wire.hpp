// File: executor/mcp_wire.hpp
//
// JSON-RPC messages to and from an MCP server over its standard streams.
//
// Writing: each message is compact JSON followed by "\n" (the stdio
// transport of MCP protocol version "2024-11-05").
//
// Reading accepts both framings, line by line:
//   - a line starting with "{" or "[" is one message;
//   - a "Content-Length: N" line starts a header that ends at the next
//     blank line; the N bytes after it are one message (the header may hold
//     other lines, is at most 8192 bytes and must be UTF-8);
//   - every other line (a server's stray log output) is skipped.
//
// Example:
//   McpReader reader(server_stdout);
//   Result<void> sent = co_await send_jsonrpc(server_stdin, request);
//   if (sent) answer = co_await reader.read_jsonrpc_response(1);  // id 1's answer
//
// Failures are error values whose message is the case: "early eof", "MCP
// message header too large", "MCP message header is not UTF-8",
// "failed to parse MCP JSON-RPC message" (with the parser's message as
// cause), "MCP message too large", or the system's text of a read or write
// error. A reader and the descriptors belong to one coroutine at a time.
// Cancelling the awaiting coroutine cancels the pending read or write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "json/value.hpp"

namespace morlith::mcp {

inline constexpr std::size_t kMaxHeaderBytes = 8192;
// A message (a line or a framed body) longer than this ends the call: a
// server cannot make the gateway hold more than this for one message.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// content_length_of()
//
// The length a header line announces: the name before the first colon is
// "content-length" in any ASCII case (nothing around it), the value after
// it, trimmed, is an optional "+" and decimal digits within 64 bits.
// Nothing for any other line ("Content-Length: -1", " content-length: 1").
[[nodiscard]] std::optional<std::uint64_t> content_length_of(std::string_view line);

// send_jsonrpc()
//
// Writes `message` as compact JSON plus "\n" and completes once all of it
// is written. Fails with the system's error text (e.g. "Broken pipe (os
// error 32)" once the server has exited).
[[nodiscard]] boost::asio::awaitable<Result<void>> send_jsonrpc(boost::asio::posix::stream_descriptor& out,
                                                                const json::Value& message);

class McpReader {
 public:
  // The reader keeps a reference to `in`, which must outlive it.
  explicit McpReader(boost::asio::posix::stream_descriptor& in) : in_(in) {}

  // read_framed_json()
  //
  // The next message in either framing (see the file block); lines that are
  // neither are skipped. Fails with the texts of the file block.
  [[nodiscard]] boost::asio::awaitable<Result<json::Value>> read_framed_json();

  // read_jsonrpc_response()
  //
  // Reads messages until one is an object whose "id" is a JSON integer
  // equal to `id`; that whole message is the result. Notifications, the
  // server's own requests (never answered), other ids and ids written as
  // text, negative or with a fraction are dropped. The first read failure
  // is the result.
  [[nodiscard]] boost::asio::awaitable<Result<json::Value>> read_jsonrpc_response(std::uint64_t id);

 private:
  // The next line, without its "\n"; longer than `max` bytes fails with
  // `too_long`.
  boost::asio::awaitable<Result<std::string>> read_line(std::size_t max, std::string_view too_long);
  boost::asio::awaitable<Result<std::string>> read_exact(std::size_t n);
  boost::asio::awaitable<Result<void>> fill();

  boost::asio::posix::stream_descriptor& in_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
};

// list_mcp_tools()
//
// The tools probe: sends "tools/list" with `id` and reads its answer. Gives
// the answer's "result" (nothing when the answer has none, or has an
// "error"). Fails when sending or reading fails.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<json::Value>>> list_mcp_tools(
    boost::asio::posix::stream_descriptor& out, McpReader& in, std::uint64_t id);

}  // namespace morlith::mcp
