/*
 * Moves JSON-RPC messages between the gateway and an MCP server's pipes: send_jsonrpc writes one
 * compact line per message, and McpReader keeps the bytes read so far in buffer_ and cuts lines or
 * fixed-length bodies off its front. read_framed_json tells a bare JSON line from a Content-Length
 * header, read_jsonrpc_response skips messages until the awaited id arrives, and list_mcp_tools
 * pairs one send with one such read. scanned_ records how far buffer_ has already been searched
 * for a newline, so each refill searches only the new bytes; every removal from the front of
 * buffer_ resets it to zero.
 */
#include "executor/mcp_wire.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::mcp {
namespace {

namespace asio = boost::asio;

// Bytes asked for per read; the chunk array lives in the coroutine frame of fill(), not in
// buffer_.
constexpr std::size_t kReadChunk = 64 * 1024;

Error io_error(const boost::system::error_code& ec) {
  // Errors of the operating system go through their errno, so the text is the system's own; errors
  // of any other category keep Boost's message.
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return Error::from_errno(ec.value());
  }
  return Error(ec.message());
}

// Drops one trailing CR, so a CRLF header line still matches "content-length" and a CRLF blank
// line still ends the header.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The decoder's account of the first invalid sequence of `s`, or "".
std::string utf8_problem(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool complete = false;
    const std::size_t n = utf8_sequence_at(s, i, complete);
    if (!complete) {
      // A multi-byte sequence that runs up to the very end of `s` is reported as cut off; any
      // other bad sequence is reported with its length.
      if (i + n == s.size() && n > 1) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(i);
    }
    i += n;
  }
  return {};
}

bool is_wanted_id(const json::Value& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  // An id may arrive as an unsigned or a signed integer; a negative signed id is refused before
  // the cast, so -1 cannot wrap to a large unsigned id.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == id;
  }
  return false;
}

Result<json::Value> parse_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(Error(parsed.error().to_string()).context("failed to parse MCP JSON-RPC message"));
  }
  return std::move(*parsed);
}

}  // namespace

std::optional<std::uint64_t> content_length_of(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "content-length")) {
    return std::nullopt;
  }
  std::string_view value = trim_unicode_whitespace(line.substr(colon + 1));
  // One leading "+" is allowed: "+12" gives 12, while "++12" fails at the digit check.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: if n*10+digit would pass UINT64_MAX, the line is treated as no
    // header at all.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

asio::awaitable<Result<void>> send_jsonrpc(asio::posix::stream_descriptor& out, const json::Value& message) {
  std::string text = json::to_string(message);
  // The newline ends the message for the line-delimited stdio framing.
  text += '\n';
  auto [ec, n] = co_await asio::async_write(out, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> McpReader::fill() {
  std::array<char, kReadChunk> chunk;
  auto [ec, n] = co_await in_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  // Bytes that come with an error are still kept; the error shows up on a later fill only if no
  // further bytes arrive.
  if (n > 0) {
    buffer_.append(chunk.data(), n);
    co_return Result<void>{};
  }
  // A read of zero bytes without an error counts as end of stream, since the caller asked for more
  // bytes.
  if (ec == asio::error::eof || !ec) co_return fail("early eof");
  co_return std::unexpected(io_error(ec));
}

asio::awaitable<Result<std::string>> McpReader::read_line(std::size_t max, std::string_view too_long) {
  for (;;) {
    // Searching from scanned_ skips bytes already known to hold no newline.
    const auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // nl is the length of the line, so a line of exactly `max` bytes is accepted and one of
      // max+1 bytes fails.
      if (nl > max) co_return fail(std::string(too_long));
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      co_return line;
    }
    scanned_ = buffer_.size();
    // A line with no newline fails as soon as it is longer than `max`, so at most `max` bytes plus
    // one chunk are held for it.
    if (buffer_.size() > max) co_return fail(std::string(too_long));
    if (auto more = co_await fill(); !more) co_return std::unexpected(std::move(more).error());
  }
}

asio::awaitable<Result<std::string>> McpReader::read_exact(std::size_t n) {
  // Bytes past `n` stay in buffer_ for the next read.
  while (buffer_.size() < n) {
    if (auto more = co_await fill(); !more) co_return std::unexpected(std::move(more).error());
  }
  std::string body = buffer_.substr(0, n);
  buffer_.erase(0, n);
  // The front of buffer_ changed, so earlier scan progress no longer applies.
  scanned_ = 0;
  co_return body;
}

asio::awaitable<Result<json::Value>> McpReader::read_framed_json() {
  for (;;) {
    auto line = co_await read_line(kMaxMessageBytes, "MCP message too large");
    if (!line) co_return std::unexpected(std::move(line).error());
    if (!line->empty() && (line->front() == '{' || line->front() == '[')) co_return parse_message(*line);
    const auto length = content_length_of(without_cr(*line));
    if (!length) continue;  // not a message: stray output of the server

    // A framed message: header lines up to a blank line, then the body.
    std::string header = *line + '\n';
    for (;;) {
      if (header.size() > kMaxHeaderBytes) co_return fail("MCP message header too large");
      // The check above keeps header.size() at or below kMaxHeaderBytes, so the subtraction cannot
      // wrap; after an 18-byte first line, the next line may hold up to 8176 bytes.
      auto next = co_await read_line(kMaxHeaderBytes - header.size() + 2, "MCP message header too large");
      if (!next) co_return std::unexpected(std::move(next).error());
      header += *next;
      header += '\n';
      if (without_cr(*next).empty()) break;
    }
    // Checked once the whole header, up to its blank line, has been collected.
    if (auto problem = utf8_problem(header); !problem.empty()) {
      co_return std::unexpected(Error(std::move(problem)).context("MCP message header is not UTF-8"));
    }
    // Checked before reading, so an announced body over the limit is never buffered.
    if (*length > kMaxMessageBytes) co_return fail("MCP message too large");
    auto body = co_await read_exact(static_cast<std::size_t>(*length));
    if (!body) co_return std::unexpected(std::move(body).error());
    co_return parse_message(*body);
  }
}

asio::awaitable<Result<json::Value>> McpReader::read_jsonrpc_response(std::uint64_t id) {
  for (;;) {
    auto message = co_await read_framed_json();
    // A read or parse failure ends the wait at once; any other message, including other ids, is
    // dropped.
    if (!message || is_wanted_id(*message, id)) co_return message;
  }
}

asio::awaitable<Result<std::optional<json::Value>>> list_mcp_tools(asio::posix::stream_descriptor& out,
                                                                   McpReader& in, std::uint64_t id) {
  const json::Value request = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", json::Value::object()}};
  if (auto sent = co_await send_jsonrpc(out, request); !sent) co_return std::unexpected(std::move(sent).error());
  auto answer = co_await in.read_jsonrpc_response(id);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  std::optional<json::Value> tools_list;
  // An answer that holds "error" gives nothing, even when it also holds "result".
  if (answer->contains("error")) co_return tools_list;
  if (auto result = answer->find("result"); result != answer->end()) tools_list = std::move(*result);
  co_return tools_list;
}

}  // namespace morlith::mcp
