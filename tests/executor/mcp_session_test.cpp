/*
 * Drives call_tool against a ScriptedPeer whose replies are all written in advance, then checks
 * both the answer and every line the client sent. The exchange helper sets up one server labelled
 * "srv" and one invocation, runs the call on the peer's io_context, and splits what the peer heard
 * into lines. The tests cover the initialize handshake and tools/list probe, how request ids
 * advance, and the read-only refusal rules. They also cover how tool_output_from_answer turns a
 * tools/call answer into output or an error.
 */
#include "executor/mcp_session.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp_peer.hpp"

namespace morlith::mcp {
namespace {

using testing::ScriptedPeer;

// The exact compact text the client sends first; keys appear in sorted order, as the writer emits
// them.
constexpr std::string_view kInitialize =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"morlith","version":"1.0.0"},"protocolVersion":"2024-11-05"}})";
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// Initialize answers with and without a tools capability; only the first leads to a tools/list
// probe with id 2.
constexpr std::string_view kWithTools = R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}}}})";
constexpr std::string_view kWithoutTools = R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{}}})";

struct Outcome {
  std::string answer;  // compact JSON, or "error: <message>"
  std::vector<std::string> heard;  // the client's messages, one per line
};

Outcome exchange(std::string server_says, bool read_only = true, std::string tool = "echo",
                 json::Value arguments = json::Value::object()) {
  ScriptedPeer peer(std::move(server_says));
  McpReader reader(peer.client());
  const McpServerConfig server{.label = "srv", .command = "x", .read_only = read_only};
  const McpToolInvocation invocation{"srv", std::move(tool), std::move(arguments)};
  auto answer = peer.run(call_tool(peer.client(), reader, server, invocation));
  Outcome out;
  // Errors are flattened to text so a single string comparison covers both outcomes.
  out.answer = answer ? json::to_string(*answer) : "error: " + answer.error().message();
  const std::string heard = peer.heard();
  // A final piece without a newline is kept whole. When heard ends in '\n', start reaches
  // heard.size() and no empty trailing line is added.
  for (std::size_t start = 0; start < heard.size();) {
    const auto nl = heard.find('\n', start);
    out.heard.push_back(heard.substr(start, nl - start));
    start = nl == std::string::npos ? heard.size() : nl + 1;
  }
  return out;
}

std::string lines(std::initializer_list<std::string_view> messages) {
  std::string out;
  for (auto m : messages) (out += m) += '\n';
  return out;
}

TEST(McpSession, HandshakeProbeAndCall) {
  const std::string tools = R"({"id":2,"result":{"tools":[{"name":"echo","annotations":{"readOnlyHint":true}}]}})";
  // The arguments are sent with keys sorted at every depth, so {"z","a":{"y","b"}} goes out as a,
  // b, y, then z.
  Outcome o = exchange(lines({kWithTools, tools, R"({"id":3,"result":{"content":[]}})"}), true, "echo",
                       *json::parse(R"({"z":1,"a":{"y":2,"b":3}})"));
  EXPECT_EQ(o.answer, R"({"id":3,"result":{"content":[]}})");
  // Four lines: initialize, the initialized notification, tools/list with id 2, then tools/call
  // with id 3.
  ASSERT_EQ(o.heard.size(), 4u);
  EXPECT_EQ(o.heard[0], kInitialize);
  EXPECT_EQ(o.heard[1], kInitialized);
  EXPECT_EQ(o.heard[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(o.heard[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":{"b":3,"y":2},"z":1},"name":"echo"}})");
}

TEST(McpSession, RequestIds) {
  struct Case {
    std::string name, server_says;
    std::string answer;
    std::size_t messages_heard;
  };
  // Three lines heard means initialize, the notification and tools/call with id 2. Four adds a
  // probe, and the call then uses id 3, except when the probe answer cannot be read, where the
  // call is still answered under id 2. Skipped before a match: notifications, a server request
  // reusing id 1, and the string id "3". An early end gives "early eof" after all four lines are
  // sent.
  const Case cases[] = {
      {"an error answer to initialize still gets the notification and no probe",
       lines({R"({"id":1,"error":{"code":-1}})", R"({"id":2,"result":{"ok":2}})"}), R"({"id":2,"result":{"ok":2}})", 3},
      {"no tools capability: no probe", lines({kWithoutTools, R"({"id":2,"result":{}})"}), R"({"id":2,"result":{}})", 3},
      {"a null tools capability still asks",
       lines({R"({"id":1,"result":{"capabilities":{"tools":null}}})", R"({"id":2,"result":{"tools":[]}})",
              R"({"id":3,"result":{}})"}),
       R"({"id":3,"result":{}})", 4},
      {"an unreadable probe answer leaves the id at 2",
       lines({kWithTools, "[not json", R"({"id":2,"result":{"n":2}})"}), R"({"id":2,"result":{"n":2}})", 4},
      {"notifications and server requests before answers are skipped",
       lines({R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", kWithTools,
              R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage"})", R"({"id":2,"error":{}})",
              R"({"id":"3","result":{"wrong":true}})", R"({"id":3,"result":{"right":true}})"}),
       R"({"id":3,"result":{"right":true}})", 4},
      {"the server exits early", lines({kWithTools}), "error: early eof", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = exchange(c.server_says);
    EXPECT_EQ(o.answer, c.answer);
    EXPECT_EQ(o.heard.size(), c.messages_heard);
    // Whatever the server says, the client opens with the same initialize request.
    if (!o.heard.empty()) {
      EXPECT_EQ(o.heard[0], kInitialize);
    }
  }
}

TEST(McpSession, ReadOnlyPolicy) {
  // write_file is annotated writable, read_file read-only, and mkdir carries no annotation at all.
  const std::string tools =
      R"({"id":2,"result":{"tools":[{"name":"write_file","annotations":{"readOnlyHint":false}},)"
      R"({"name":"read_file","annotations":{"readOnlyHint":true}},{"name":"mkdir"}]}})";
  struct Case {
    std::string name, server_says, tool;
    bool read_only;
    std::string answer;
  };
  const std::string refused = "error: MCP server 'srv' is read-only and rejected tool ";
  // Whenever a tools list was read, the reason names metadata. With no list, because of no tools
  // capability or a probe error, it names the name heuristic. A server not marked read_only is not
  // checked at all.
  const Case cases[] = {
      {"refused by annotation", lines({kWithTools, tools}), "write_file", true, refused + "'write_file' by metadata"},
      // The name rule decided, but a tools list was read.
      {"refused by name with a list", lines({kWithTools, tools}), "mkdir", true, refused + "'mkdir' by metadata"},
      {"refused without a list", lines({kWithoutTools}), "write_file", true, refused + "'write_file' by name heuristic"},
      {"probe error: no list", lines({kWithTools, R"({"id":2,"error":{"code":1}})"}), "delete", true,
       refused + "'delete' by name heuristic"},
      {"allowed", lines({kWithTools, tools, R"({"id":3,"result":{}})"}), "read_file", true, R"({"id":3,"result":{}})"},
      {"writable server is not asked", lines({kWithTools, tools, R"({"id":3,"result":{}})"}), "write_file", false,
       R"({"id":3,"result":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = exchange(c.server_says, c.read_only, c.tool);
    EXPECT_EQ(o.answer, c.answer);
    // A refused tool is never called.
    const bool called = !o.heard.empty() && o.heard.back().find("tools/call") != std::string::npos;
    // rfind at position 0 tests for an "error" prefix: only the allowed cases should end with a
    // tools/call line.
    EXPECT_EQ(called, c.answer.rfind("error", 0) != 0);
  }
}

TEST(McpSession, AnswerBecomesOutput) {
  struct Case {
    std::string answer, stderr_text;
    std::string status, output;  // status "error": output holds the message
  };
  // Only a boolean isError true marks the output failed; the string "true" stays completed. A
  // missing result becomes {}, and a non-object result passes through. An error member, even null,
  // wins over result and becomes the message. Stderr is trimmed and appended after "; stderr: "
  // only when text remains.
  const Case cases[] = {
      {R"({"id":2,"result":{"content":[{"type":"text","text":"hi"}],"isError":true}})", "",
       "failed", R"({"content":[{"text":"hi","type":"text"}],"isError":true})"},
      {R"({"id":2,"result":{"isError":false,"x":1}})", "", "completed", R"({"isError":false,"x":1})"},
      {R"({"id":2,"result":{"isError":"true"}})", "", "completed", R"({"isError":"true"})"},
      {R"({"id":2,"result":[1]})", "", "completed", "[1]"},
      {R"({"id":2})", "noise", "completed", "{}"},
      {R"({"id":2,"error":{"code":-32601,"message":"no"},"result":{}})", "  trace line\n\n", "error",
       R"(MCP tool call failed: {"code":-32601,"message":"no"}; stderr: trace line)"},
      {R"({"id":2,"error":null})", " \n\t", "error", "MCP tool call failed: null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Converts a parsed answer directly, with no peer involved, taking the stderr text as the
    // second argument.
    auto out = tool_output_from_answer(*json::parse(c.answer), c.stderr_text);
    if (c.status == "error") {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.output);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, c.status);
    EXPECT_EQ(json::to_string(out->output), c.output);
  }
}

}  // namespace
}  // namespace morlith::mcp
