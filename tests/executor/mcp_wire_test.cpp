/*
 * Tests the MCP wire layer against ScriptedPeer output: McpReader reading newline-delimited or
 * Content-Length framed JSON, and content_length_of parsing a single header line. It also covers
 * finding a JSON-RPC response by integer id, send_jsonrpc writing compact lines, and
 * list_mcp_tools probing for tools. read_all reads until the first failure, so each expected list
 * ends with the error that stopped it.
 */
#include "executor/mcp_wire.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "mcp_peer.hpp"

namespace morlith::mcp {
namespace {

using testing::ScriptedPeer;

// Reads every message the peer's output holds: their compact texts, then
// "error: <message>" for the failure that ends the reading.
std::vector<std::string> read_all(std::string output) {
  ScriptedPeer peer(std::move(output));
  McpReader reader(peer.client());
  // The lambda captures reader by reference; peer.run finishes it before read_all returns.
  return peer.run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      auto message = co_await reader.read_framed_json();
      if (!message) {
        got.push_back("error: " + message.error().message());
        co_return got;
      }
      got.push_back(json::to_string(*message));
    }
  }());
}

using Lines = std::vector<std::string>;

TEST(McpWire, ReadsBothFramings) {
  struct Case {
    std::string name, output;
    Lines want;
  };
  // A single header line of over 8200 bytes, which the reader must reject as too large.
  const std::string header_pad = "X-Pad: " + std::string(8200, 'p') + "\r\n";
  // In line mode, blank lines and lines not starting with { or [ are skipped as logs, while a line
  // starting with [ must parse. A Content-Length header switches to reading exactly that many body
  // bytes, even across newlines. Header names match in any case, and other headers and unusable
  // lengths are ignored. In the mixed case, {"n":2} is exactly 7 bytes, and "log" then begins a
  // skipped line.
  const Case cases[] = {
      {"lines", "{\"id\":1}\n[1,2]\r\n", {R"({"id":1})", "[1,2]", "error: early eof"}},
      {"log lines are skipped", "starting up\n\nready: {\n{\"a\":1}\n", {R"({"a":1})", "error: early eof"}},
      {"framed", "Content-Length: 8\r\n\r\n{\"a\": 1}", {R"({"a":1})", "error: early eof"}},
      {"framed body with line ends", "Content-Length: 10\r\n\r\n{\n\"a\":\n1\n}Content-Length: 2\r\n\r\n{}",
       {R"({"a":1})", "{}", "error: early eof"}},
      {"other header lines and case", "Content-Type: json\r\ncontent-LENGTH:  2 \r\nX: y\r\n\r\n{}",
       {"{}", "error: early eof"}},
      {"unusable lengths are skipped", "Content-Length: -1\r\nContent-Length: 4x\r\nContent-Length:\r\n"
                                       "Content-Length: +2\r\n\r\n[]",
       {"[]", "error: early eof"}},
      {"framings mix", "{\"n\":1}\nContent-Length: 7\n\n{\"n\":2}log\n{\"n\":3}\n",
       {R"({"n":1})", R"({"n":2})", R"({"n":3})", "error: early eof"}},
      {"a line starting with [ is a message", "[INFO] listening\n", {"error: failed to parse MCP JSON-RPC message"}},
      {"empty body", "Content-Length: 0\r\n\r\n", {"error: failed to parse MCP JSON-RPC message"}},
      {"nothing", "", {"error: early eof"}},
      {"line without end", "{\"a\":1}", {"error: early eof"}},
      {"header without end", "Content-Length: 2\r\nX: y\r\n", {"error: early eof"}},
      {"short body", "Content-Length: 20\r\n\r\n{}", {"error: early eof"}},
      {"header too large", "Content-Length: 2\r\n" + header_pad + "\r\n{}", {"error: MCP message header too large"}},
      {"header not UTF-8", "Content-Length: 2\r\nX: \xFF\r\n\r\n{}", {"error: MCP message header is not UTF-8"}},
      {"length beyond the bound", "Content-Length: 99999999999\r\n\r\n{}", {"error: MCP message too large"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.output), c.want);
  }
}

TEST(McpWire, ContentLengthLines) {
  struct Case {
    std::string_view line;
    std::optional<std::uint64_t> want;
  };
  // The name must start the line and be followed directly by a colon, in any case. Spaces or tabs
  // may surround the value, and a leading + is allowed. The value must fit in 64 bits, so
  // UINT64_MAX parses but one more gives nullopt.
  const Case cases[] = {
      {"Content-Length: 42", 42},
      {"content-length:\t 42 ", 42},
      {"CONTENT-LENGTH:+7", 7},
      {"Content-Length: 18446744073709551615", UINT64_MAX},
      {"Content-Length: 18446744073709551616", std::nullopt},
      {" Content-Length: 1", std::nullopt},
      {"Content-Length : 1", std::nullopt},
      {"Content-Length: -1", std::nullopt},
      {"Content-Length: +", std::nullopt},
      {"Content-Length: 1 2", std::nullopt},
      {"Content-Type: 1", std::nullopt},
      {"Content-Length 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(content_length_of(c.line), c.want);
  }
}

TEST(McpWire, HeaderNotUtf8CarriesTheDecoderCause) {
  // 0xC3 opens a two-byte UTF-8 sequence but is followed by \r. Counting "Content-Length: 2" (17),
  // \r\n (2) and "X: ok" (5) puts it at index 24, which the cause reports.
  ScriptedPeer peer("Content-Length: 2\r\nX: ok\xC3\r\n\r\n{}");
  McpReader reader(peer.client());
  auto message = peer.run(reader.read_framed_json());
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().message(), "MCP message header is not UTF-8");
  ASSERT_EQ(message.error().causes().size(), 1u);
  EXPECT_NE(message.error().causes()[0].find("from index 24"), std::string::npos) << message.error().causes()[0];
}

TEST(McpWire, ResponseIsTheFirstMessageWithTheIntegerId) {
  // Skipped: a notification, a server request with id 7, the string id "1", the float 1.0, a
  // negative id, id 2, and a top-level array even though it holds id 1.
  ScriptedPeer peer(
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"roots/list\"}\n"
      "{\"id\":\"1\",\"result\":\"text id\"}\n"
      "{\"id\":1.0,\"result\":\"float id\"}\n"
      "{\"id\":-1,\"result\":\"negative\"}\n"
      "{\"id\":2,\"result\":\"other\"}\n"
      "[{\"id\":1}]\n"
      "{\"id\":1,\"result\":\"this one\"}\n");
  McpReader reader(peer.client());
  auto answer = peer.run(reader.read_jsonrpc_response(1));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(json::to_string(*answer), R"({"id":1,"result":"this one"})");
  // The server's own request is never answered.
  EXPECT_EQ(peer.heard(), "");
  // A stream that ends first gives the read failure.
  auto none = peer.run(reader.read_jsonrpc_response(3));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "early eof");
}

TEST(McpWire, SendWritesCompactLines) {
  ScriptedPeer peer("", true);
  // Keys come out sorted at every depth, and 1.5 keeps its decimal form.
  const json::Value message = {{"method", "m"}, {"id", 1}, {"params", {{"z", 1}, {"a", {1.5, "x"}}}}};
  ASSERT_TRUE(peer.run(send_jsonrpc(peer.client(), message)));
  EXPECT_EQ(peer.heard(), "{\"id\":1,\"method\":\"m\",\"params\":{\"a\":[1.5,\"x\"],\"z\":1}}\n");

  // hang_up shuts the peer in both directions, so the next write fails. The peer's constructor
  // ignores SIGPIPE, so this fails with an error instead of a signal.
  peer.hang_up();
  auto sent = peer.run(send_jsonrpc(peer.client(), message));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Broken pipe (os error 32)");
}

TEST(McpWire, ToolsProbe) {
  struct Case {
    std::string answer;
    std::optional<std::string> tools_list;
  };
  // A result, even null, is returned as the tools list. A missing result, or any error member,
  // even null and beside a result, gives no list, yet the probe itself still succeeds.
  const Case cases[] = {
      {R"({"id":4,"result":{"tools":[]}})", R"({"tools":[]})"},
      {R"({"id":4,"result":null})", "null"},
      {R"({"id":4})", std::nullopt},
      {R"({"id":4,"error":null,"result":{"tools":[]}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedPeer peer(c.answer + "\n");
    McpReader reader(peer.client());
    auto list = peer.run(list_mcp_tools(peer.client(), reader, 4));
    ASSERT_TRUE(list) << list.error().message();
    // The request uses the given id and always sends empty params.
    EXPECT_EQ(peer.heard(), "{\"id\":4,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n");
    ASSERT_EQ(list->has_value(), c.tools_list.has_value());
    if (c.tools_list) {
      EXPECT_EQ(json::to_string(**list), *c.tools_list);
    }
  }
}

}  // namespace
}  // namespace morlith::mcp
