/*
 * Tests handle_blocking, the path that answers a Responses request with a single upstream chat
 * call and no streaming. The BlockingTest fixture decodes a client request only to build its
 * echoed settings and local-call policy, points the chat call at a FakeUpstream, and runs the
 * handler on a ClientRunner with a Services bundle. That bundle shares the fixture's session
 * store, metrics, token tracker and executor config. Afterwards each test reads the HTTP answer,
 * the requests the upstream received, what SessionStore kept, the tracker's history and metrics,
 * and which fake MCP and computer runners were invoked.
 */
#include "responses/blocking.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "executor/execute.hpp"
#include "support/client_runner.hpp"
#include "responses/echo.hpp"
#include "responses/object.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/log_capture.hpp"
#include "metrics/metrics.hpp"
#include "support/fake_upstream.hpp"
#include "token_anomaly/token_tracker.hpp"
#include "support/json_text.hpp"
#include "support/response_members.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;
using testing::FakeReply;
using testing::FakeUpstream;

// Records "server label/tool name" for each invocation and always succeeds, so a test can see
// which local MCP calls actually reached a runner and which were refused before it.
struct FakeMcp : McpRunner {
  std::vector<std::string> calls;
  asio::awaitable<Result<McpToolOutput>> run(const McpServerConfig& server, const McpToolInvocation& inv) override {
    calls.push_back(server.label + "/" + inv.name);
    co_return McpToolOutput{"completed", {{"ran", inv.name}}};
  }
};

// Counts the computer actions that got past the policy and configuration checks, and always
// reports a completed click.
struct FakeComputer : ComputerRunner {
  int calls = 0;
  asio::awaitable<Result<ComputerActionOutput>> run(const ComputerExecutorConfig&,
                                                    const ComputerActionInvocation&) override {
    ++calls;
    co_return ComputerActionOutput{"completed", {{"clicked", true}}};
  }
};

McpServerConfig server(std::string label) {
  // The command only has to be non-empty. The tests register the config under the same key as its
  // label ("fs").
  McpServerConfig s;
  s.label = std::move(label);
  s.command = "x";
  return s;
}

// A reply of one choice with `message` (a JSON object text) and usage.
std::string reply(std::string_view message, std::string_view usage = R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})") {
  // The reply has a single choice with finish_reason "stop", and its default usage is 10 prompt, 5
  // completion and 15 total tokens, which SuccessWithReasoningAndToolCalls expects back as
  // input_tokens and output_tokens.
  return std::string(R"({"id":"x","choices":[{"index":0,"message":)") + std::string(message) +
         R"(,"finish_reason":"stop"}],"usage":)" + std::string(usage) + "}";
}

std::string tool_call(std::string_view id, std::string_view name, std::string_view arguments) {
  json::Value call = {{"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  if (id != "<none>") call["id"] = id;
  return json::to_string(call);
}

class BlockingTest : public ::testing::Test {
 protected:
  BlockingTest() : metrics_(*Metrics::create()), tracker_(std::make_shared<TokenTracker>(32, 200000, 5.0, 120, 500000)) {}

  // The chat request sent upstream is fixed (model "up-model", one user message "hi") whatever the
  // client body says. That is why answers report "up-model" rather than the client's model.
  Context inputs(std::string_view request_body) {
    auto request = ResponsesRequest::decode(request_body);
    EXPECT_TRUE(request.has_value());
    Context in;
    in.chat.model = "up-model";
    in.chat.messages.push_back(ChatMessage{.role = "user", .content = json::Value("hi")});
    in.route.url = up_.url("/v1/chat/completions");
    in.model = "up-model";
    in.route.api_key = std::make_shared<const std::string>("sk-up");
    in.response_id = "resp_1";
    // An empty ToolPolicy allows every server and display, but a local call still needs the
    // request to offer the matching tool, as LocalCallPolicyNeedTheRequestToOfferTheTool shows.
    in.local_policy = LocalCallPolicy::for_request(ToolPolicy{}, request->tools);
    // created_at is stamped when the inputs are built; tests that need a fixed value overwrite it
    // afterwards.
    in.echo = EchoedSettings::of(*request, std::nullopt, {}, unix_now_secs());
    return in;
  }

  http::Response run(Context in) {
    auto services = std::make_shared<Services>();
    // A new Services is made on every run, but it is built from the fixture's members, and the
    // assertions then read sessions_, metrics_ and tracker_ directly.
    services->session_store = std::make_shared<SessionStore>(sessions_);
    services->http_client = runner_.client();
    services->metrics = metrics_;
    services->token_tracker = tracker_;
    services->executor = executors_;
    return runner_.run(handle_blocking(std::move(services), std::move(in)));
  }

  FakeUpstream up_;
  testing::ClientRunner runner_;
  SessionStore sessions_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<TokenTracker> tracker_;
  std::shared_ptr<LocalExecutorConfig> executors_ = std::make_shared<LocalExecutorConfig>();
};

TEST_F(BlockingTest, SuccessWithReasoningAndToolCalls) {
  testing_support::LogCapture capture("morlith=info");
  up_.push(FakeReply::json(200, reply("{\"role\":\"assistant\",\"content\":\"Hello\",\"reasoning_content\":\"think\","
                                      "\"tool_calls\":[" + tool_call("a", "f", "{}") + "," + tool_call("", "g", "{\"x\":1}") + "]}")));
  Context in = inputs(R"({"model":"client-model","input":"hi","temperature":0.5})");
  in.chat.stream = false;
  // The body is serialized before the Context is moved into the handler, so the test can check
  // that the upstream received exactly these bytes.
  const std::string sent = in.chat.serialize();
  http::Response r = run(std::move(in));

  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  json::Value body = testing::json_of(r.body);
  EXPECT_EQ(body["id"], "resp_1");
  EXPECT_EQ(body["object"], "response");
  EXPECT_EQ(body["model"], "up-model");
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["store"], true);
  EXPECT_EQ(json::to_string(body["usage"]),
            R"({"input_tokens":10,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},"output_tokens":5,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})");
  EXPECT_TRUE(testing_support::required_members(body));
  std::vector<std::string> ids;
  // Output ids follow the item kind: "rs_" and "msg_" ids are the response id plus the item's
  // output position, and a function call keeps the upstream's id behind "fc_" ("fc_a"). The call
  // with an empty id falls back to its position, which gives "fc_resp_1_3".
  for (const auto& item : body["output"]) ids.push_back(item["id"]);
  // The call the upstream sent with an empty id has one of its own.
  EXPECT_EQ(ids, (std::vector<std::string>{"rs_resp_1_0", "msg_resp_1_1", "fc_a", "fc_resp_1_3"}));

  // One POST, sent exactly as built.
  const auto requests = up_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& call = requests[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.target, "/v1/chat/completions");
  EXPECT_EQ(call.header("authorization"), "Bearer sk-up");
  EXPECT_EQ(call.header("content-type"), "application/json");
  EXPECT_EQ(call.body, sent);

  // Stored: the object, the history and the remembered reasoning (also under
  // the id the call without one got).
  auto stored = sessions_.get_response("resp_1");
  ASSERT_TRUE(stored);
  // The stored object must serialize to exactly the body the client received.
  EXPECT_EQ(json::to_string(*stored), r.body);
  auto history = sessions_.get_history("resp_1");
  ASSERT_TRUE(history);
  // The history holds the user turn from the chat request and the assistant turn that was added,
  // with its reasoning kept.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->back().role, "assistant");
  EXPECT_EQ(history->back().reasoning_content, "think");
  EXPECT_EQ(sessions_.get_reasoning("a"), "think");
  // The generated call id is remembered without its "fc_" prefix, and the empty upstream id is
  // never used as a key.
  EXPECT_EQ(sessions_.get_reasoning("resp_1_3"), "think");
  EXPECT_FALSE(sessions_.get_reasoning("").has_value());
  EXPECT_EQ(sessions_.get_turn_reasoning(history->back()), "think");
  // One successful answer with usage feeds the token tracker exactly once.
  EXPECT_EQ(tracker_->history_size(), 1u);
  EXPECT_TRUE(capture.contains("INFO morlith::handlers: \u2191 done in=10 out=5"));
}

TEST_F(BlockingTest, TheAnswerEchoesTheRequestsSettingsAndTimeWithItsCompletionTime) {
  up_.push(FakeReply::json(200, reply(R"({"role":"assistant","content":"Hello"})")));
  const std::string_view body_text =
      R"({"model":"m","input":"hi","temperature":0.5,"metadata":{"k":"v"},"max_output_tokens":9,)"
      R"("tools":[{"type":"function","name":"f"}],"previous_response_id":"resp_0"})";
  Context in = inputs(body_text);
  in.echo.created_at = 1;  // as if the request had been taken long ago
  // created_at was forced to 1 on the line before, so a completed_at at or after this moment shows
  // it is stamped at completion and not copied from the request.
  const std::uint64_t before = unix_now_secs();
  http::Response r = run(std::move(in));

  ASSERT_EQ(r.status, 200u) << r.body;
  json::Value body = testing::json_of(r.body);
  EXPECT_EQ(body["created_at"], 1);  // the request's time
  EXPECT_GE(body["completed_at"].get<std::uint64_t>(), before);
  auto request = ResponsesRequest::decode(body_text);
  ResponseObject bare{.id = "resp_1", .model = "up-model", .status = "completed", .created_at = 1};
  const json::Value echoed =
      testing::json_of(write_response(bare, EchoedSettings::of(*request, std::nullopt, {}, unix_now_secs())));
  for (const auto& [key, value] : echoed.items()) {
    // These three members depend on the run itself rather than on the request's settings, so they
    // are left out of the comparison.
    if (key == "completed_at" || key == "output" || key == "usage") continue;
    EXPECT_EQ(json::to_string(body[key]), json::to_string(value)) << key;
  }
  EXPECT_EQ(body["tools"].size(), 1u);
  // Present whatever they hold: null for an answer that neither failed nor
  // stopped short.
  EXPECT_EQ(body["previous_response_id"], "resp_0");
  // error and incomplete_details must be present as explicit nulls, not missing.
  for (const char* key : {"error", "incomplete_details"}) {
    EXPECT_TRUE(body.contains(key) && body[key].is_null()) << key;
  }
}

TEST_F(BlockingTest, EmptyChoicesAndNoReasoningRememberNothing) {
  up_.push(FakeReply::json(200, R"({"choices":[]})"));
  http::Response r = run(inputs(R"({"model":"m","input":"hi"})"));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto history = sessions_.get_history("resp_1");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->back().role, "assistant");
  // With no choices the answer is still a 200 and the assistant turn is stored with empty string
  // content, so the history keeps its user/assistant pairing.
  EXPECT_EQ(history->back().content, json::Value(""));
  EXPECT_EQ(json::to_string(testing::json_of(r.body)["usage"]),
            R"({"input_tokens":0,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},"output_tokens":0,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})");
  EXPECT_EQ(tracker_->history_size(), 0u);  // no usage: the tracker is not called
  // With no reasoning_content, nothing is added to either reasoning table.
  EXPECT_EQ(sessions_.sizes().reasoning, 0u);
  EXPECT_EQ(sessions_.sizes().turn_reasoning, 0u);
}

TEST_F(BlockingTest, AnomaliesAreCounted) {
  up_.push(FakeReply::json(200, reply(R"({"role":"assistant","content":""})",
                                      R"({"prompt_tokens":12,"completion_tokens":0,"total_tokens":12})")));
  ASSERT_EQ(run(inputs(R"({"model":"m"})")).status, 200u);
  // Prompt tokens with zero completion tokens count as one "zero_completion" anomaly in the
  // metrics text.
  EXPECT_NE(metrics_->gather().find(R"(token_anomalies_total{anomaly_type="zero_completion"} 1)"), std::string::npos);
}

TEST_F(BlockingTest, UpstreamFailuresArePlainTextAndStoredAsFailedObjects) {
  struct Case {
    std::string_view name;
    std::optional<FakeReply> reply;  // none: nothing listens
    unsigned status;
    std::string_view body;           // prefix of the answer
    std::string_view code;           // of the stored object's error
    std::string_view message;        // prefix of its message ("" for the answer's body)
    std::string_view log;
  };
  const Case cases[] = {
      {"connection refused", std::nullopt, 502, "error sending request for url (http://127.0.0.1:", "server_error", "",
       "ERROR morlith::handlers: upstream error: error sending request for url ("},
      {"429 passed through", FakeReply::json(429, R"({"error":{"message":"slow down"}})"), 429,
       R"({"error":{"message":"slow down"}})", "rate_limit_exceeded", R"(upstream 429: {"error":{"message":"slow down"}})",
       R"(ERROR morlith::handlers: upstream 429: {"error")"},
      {"500 passed through", FakeReply::json(500, "boom"), 500, "boom", "server_error", "upstream 500: boom",
       "ERROR morlith::handlers: upstream 500: boom"},
      {"not json", FakeReply::json(200, "<html>oops</html>"), 500, "error decoding response body", "server_error", "",
       "ERROR morlith::handlers: parse error: error decoding response body"},
      {"json but not a reply", FakeReply::json(200, R"({"error":"x"})"), 500, "error decoding response body",
       "server_error", "", "ERROR morlith::handlers: parse error: error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failure runs once with store on and once with store off. Only the first may leave a
    // failed object, and neither may create the conversation or feed the tracker.
    for (bool store : {true, false}) {
      SCOPED_TRACE(store ? "store" : "no store");
      // A fresh store per run keeps an object saved by the store-on pass from being seen by the
      // store-off pass.
      SessionStore fresh;
      sessions_ = fresh;
      testing_support::LogCapture capture("morlith=info");
      Context in = inputs(store ? R"({"model":"m","conversation":"conv_1"})"
                                       : R"({"model":"m","store":false,"conversation":"conv_1"})");
      in.echo.conversation_id = "conv_1";
      // The server exists only long enough to hand out a URL and is destroyed before the run, so
      // the send is refused and the answer is a 502.
      std::optional<FakeUpstream> gone;
      if (c.reply) {
        up_.push(*c.reply);
      } else {
        gone.emplace();
        in.route.url = gone->url("/v1/chat/completions");
        gone.reset();
      }
      http::Response r = run(std::move(in));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      // Only a prefix is compared, because the connection-refused text goes on with a port that
      // changes from run to run.
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
      EXPECT_TRUE(capture.contains(c.log));
      auto stored = sessions_.get_response("resp_1");
      EXPECT_EQ(stored.has_value(), store);
      if (stored) {
        EXPECT_EQ((*stored)["status"], "failed");
        EXPECT_TRUE(testing_support::required_members(*stored));
        EXPECT_TRUE((*stored)["usage"].is_null());
        EXPECT_EQ(json::to_string((*stored)["output"]), "[]");
        EXPECT_EQ((*stored)["error"]["code"], c.code);
        // Status failures store "upstream <status>: <body>" as the message; transport and decoding
        // failures store the plain-text answer itself.
        EXPECT_EQ((*stored)["error"]["message"], c.message.empty() ? r.body : std::string(c.message));
        EXPECT_TRUE(stored->contains("incomplete_details") && (*stored)["incomplete_details"].is_null());
        EXPECT_EQ((*stored)["model"], "up-model");
        EXPECT_EQ((*stored)["tool_choice"], "auto");  // the request's settings are echoed
        EXPECT_EQ(json::to_string((*stored)["conversation"]), R"({"id":"conv_1","object":"conversation"})");
      }
      // Even with store on, a failed run does not create the conversation it named.
      EXPECT_FALSE(sessions_.conversation_exists("conv_1"));
      EXPECT_EQ(tracker_->history_size(), 0u);
    }
  }
}

TEST_F(BlockingTest, KeyWithALineBreakIsAFailedSend) {
  Context in = inputs(R"({"model":"m"})");
  in.route.api_key = std::make_shared<const std::string>("sk\r\nX-Injected: 1");
  http::Response r = run(std::move(in));
  EXPECT_EQ(r.status, 502u);
  // A key containing a line break is rejected before anything is sent: the upstream sees no
  // request and the client gets a 502, the same as a failed send.
  EXPECT_TRUE(up_.requests().empty());
}

TEST_F(BlockingTest, CancelledResponseStaysCancelled) {
  for (bool upstream_ok : {true, false}) {
    SCOPED_TRACE(upstream_ok ? "success" : "failure");
    // The cancelled object is saved again on each pass, and the handler must leave that status
    // alone after both a successful reply and a 503.
    sessions_.save_response("resp_1", json::Value{{"id", "resp_1"}, {"status", "cancelled"}});
    up_.push(upstream_ok ? FakeReply::json(200, reply(R"({"role":"assistant","content":"x"})"))
                         : FakeReply::json(503, "busy"));
    (void)run(inputs(R"({"model":"m"})"));
    EXPECT_EQ(sessions_.response_status("resp_1"), "cancelled");
  }
}

TEST_F(BlockingTest, ConversationWithoutStoreKeepsHistoryAndItemsOnly) {
  up_.push(FakeReply::json(200, reply(R"({"role":"assistant","content":"answer"})")));
  // The conversation already holds one item; the answer's message must be appended after it, not
  // replace it.
  sessions_.save_conversation_items("conv_1", {json::Value{{"id", "item_0"}, {"type", "message"}}});
  Context in = inputs(R"({"model":"m","store":false,"conversation":"conv_1"})");
  in.echo.conversation_id = "conv_1";
  http::Response r = run(std::move(in));
  ASSERT_EQ(r.status, 200u);
  EXPECT_FALSE(sessions_.get_response("resp_1"));
  EXPECT_FALSE(sessions_.get_history("resp_1"));
  auto history = sessions_.get_conversation("conv_1");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->back().content, json::Value("answer"));
  auto items = sessions_.get_conversation_items("conv_1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "item_0");
  // The new item's id is the response id plus its output position, even though the response itself
  // is not stored.
  EXPECT_EQ(items[1]["id"], "msg_resp_1_0");
}

TEST_F(BlockingTest, MaxToolCallsMakesTheAnswerIncomplete) {
  up_.push(FakeReply::json(200, reply("{\"role\":\"assistant\",\"tool_calls\":[" + tool_call("a", "f", "{}") + "," +
                                      tool_call("b", "f", "{}") + "]}")));
  http::Response r = run(inputs(R"({"model":"m","max_tool_calls":1})"));
  json::Value body = testing::json_of(r.body);
  // Two calls arrive with max_tool_calls set to 1, so only the first call ("a") is kept and the
  // answer's status becomes incomplete.
  ASSERT_EQ(body["output"].size(), 1u);
  EXPECT_EQ(body["output"][0]["call_id"], "a");
  EXPECT_EQ(body["status"], "incomplete");
  EXPECT_EQ(json::to_string(body["incomplete_details"]), R"({"reason":"max_tool_calls"})");
  EXPECT_TRUE(body.contains("error") && body["error"].is_null());
}

TEST_F(BlockingTest, LocalCallsRunAfterTheReplyItemsInCallOrder) {
  auto mcp = std::make_shared<FakeMcp>();
  auto computer = std::make_shared<FakeComputer>();
  // Only "fs" is configured, and the request also offers "git" and "remote_mcp". That separates
  // three cases: allowed and configured, refused by policy, and allowed but not configured.
  executors_->mcp.servers["fs"] = server("fs");
  executors_->mcp.runner = mcp;
  executors_->computer.backend = ComputerExecutorBackend::Playwright;
  executors_->computer.runner = computer;
  up_.push(FakeReply::json(
      200, reply("{\"role\":\"assistant\",\"content\":\"ok\",\"tool_calls\":[" +
                 tool_call("m1", "local_mcp_call", R"({"server_label":"fs","tool":"read"})") + "," +
                 tool_call("cc1", "local_computer", R"({"type":"click","display":"default"})") + "," +
                 tool_call("m2", "local_mcp_call", R"({"server_label":"git","tool":"log"})") + "," +
                 tool_call("m3", "local_mcp_call", R"({"tool":"x"})") + "]}")));
  const std::string_view request_body =
      R"({"model":"m","tools":[{"type":"mcp","server_label":"fs"},{"type":"mcp","server_label":"git"},)"
      R"({"type":"mcp","server_label":"remote_mcp"},{"type":"computer_use_preview"}]})";
  Context in = inputs(request_body);
  // The policy allows "fs" and "remote_mcp" and leaves displays open. So "git" is refused, and the
  // computer click (display "default", offered through computer_use_preview) goes ahead on the
  // Playwright backend.
  in.local_policy =
      LocalCallPolicy::for_request(ToolPolicy{{"fs", "remote_mcp"}, {}}, ResponsesRequest::decode(request_body)->tools);
  http::Response r = run(std::move(in));
  ASSERT_EQ(r.status, 200u) << r.body;
  json::Value body = testing::json_of(r.body);
  std::vector<std::string> got;
  // The expected order is the reply's own items first (message, then the call items in reply
  // order), then the MCP outputs in call order, then the computer output. A missing status shows
  // up as "-".
  for (const auto& item : body["output"]) got.push_back(std::string(item["id"]) + ":" + item.value("status", "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"msg_resp_1_0:completed", "mcp_m1:completed", "cc_cc1:completed",
                                           "mcp_m2:completed", "mcp_m3:completed", "mcpout_m1:completed",
                                           "mcpout_m2:failed", "mcpout_m3:failed", "ccout_cc1:completed"}));
  // Only m1 reaches the MCP runner; m2 and m3 fail before it. The overall status stays completed
  // even though some outputs failed.
  EXPECT_EQ(mcp->calls, std::vector<std::string>{"fs/read"});
  EXPECT_EQ(computer->calls, 1);
  // Index 6 is mcpout_m2 and index 7 is mcpout_m3. m3 names no server, yet its error names
  // 'remote_mcp'.
  EXPECT_EQ(body["output"][6]["output"]["error"]["message"], "MCP server 'git' is not allowed by local tool policy");
  // Allowed and offered, but not configured.
  EXPECT_EQ(body["output"][7]["output"]["error"]["message"], "MCP server 'remote_mcp' is not configured");
  EXPECT_EQ(body["status"], "completed");
}

TEST_F(BlockingTest, LocalCallsNeedTheRequestToOfferTheTool) {
  auto mcp = std::make_shared<FakeMcp>();
  executors_->mcp.servers["fs"] = server("fs");
  executors_->mcp.runner = mcp;
  up_.push(FakeReply::json(200, reply("{\"role\":\"assistant\",\"tool_calls\":[" +
                                      tool_call("m1", "local_mcp_call", R"({"server_label":"fs","tool":"rm"})") +
                                      "]}")));
  // The request offers no tools at all, so the call to the configured "fs" server fails without
  // running. That leaves two items: the call and its failed output.
  http::Response r = run(inputs(R"({"model":"m"})"));
  json::Value body = testing::json_of(r.body);
  ASSERT_EQ(body["output"].size(), 2u);
  EXPECT_EQ(body["output"][1]["status"], "failed");
  EXPECT_TRUE(mcp->calls.empty());
}

TEST_F(BlockingTest, WithoutServersOrBackendLocalCallsGetNoOutput) {
  up_.push(FakeReply::json(200, reply("{\"role\":\"assistant\",\"tool_calls\":[" +
                                      tool_call("m1", "local_mcp_call", R"({"server_label":"fs"})") + "," +
                                      tool_call("c1", "local_computer", R"({"type":"click"})") + "]}")));
  http::Response r = run(inputs(R"({"model":"m","tools":[{"type":"mcp","server_label":"fs"},{"type":"computer_use"}]})"));
  json::Value body = testing::json_of(r.body);
  ASSERT_EQ(body["output"].size(), 2u);
  // With no servers configured and no computer backend set, both calls are returned as plain call
  // items and no output items are added, even though the request offers both tools.
  EXPECT_EQ(body["output"][0]["type"], "mcp_tool_call");
  EXPECT_EQ(body["output"][1]["type"], "computer_call");
}

}  // namespace
}  // namespace morlith::responses
