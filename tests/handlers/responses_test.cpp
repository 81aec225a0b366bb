// POST /v1/responses over HTTP, through the route table and its guards,
// with the real upstream client against the fake upstream.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "responses/admission.hpp"
#include "handlers/gateway_rig.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/chat_lines.hpp"
#include "support/log_capture.hpp"
#include "support/json_text.hpp"
#include "support/response_members.hpp"
#include "support/stream_lifecycle.hpp"
#include "upstream/plain_client.hpp"

namespace morlith::handlers {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeUpstream;
using testing::GatewayRig;
using testing::kImageInput;
using responses::rate_limit_key;

// Collects the name after each "event: " up to its line end, in stream order. pos moves on by 7,
// the marker's length, so the same marker is not found twice. For "event: a\ndata: {}\n\nevent:
// b\n" the result is {"a", "b"}.
std::vector<std::string> event_names(const std::string& body) {
  std::vector<std::string> names;
  for (std::size_t pos = 0; (pos = body.find("event: ", pos)) != std::string::npos; pos += 7) {
    // The length is the distance from the end of the marker to the next newline.
    names.push_back(body.substr(pos + 7, body.find('\n', pos) - pos - 7));
  }
  return names;
}

// The data of the last event named `name`.
json::Value last_event(const std::string& body, std::string_view name) {
  // The marker spans the event line and the start of its data line, so it only matches where the
  // data line follows the event line directly.
  const std::string marker = "event: " + std::string(name) + "\ndata: ";
  // rfind picks the last occurrence, for example the final "response.completed" after any earlier
  // events.
  const auto at = body.rfind(marker);
  // When no such event exists, a default (null) Value is returned instead of parsing anything.
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  // The data is the rest of that one line, parsed with a failed check if it is not JSON.
  return testing::json_of(body.substr(start, body.find('\n', start) - start));
}

// Usage appended to every blocking reply: 10 prompt plus 5 completion gives 15 total.
constexpr std::string_view kUsage = R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})";

// Builds a chat-completions body with one choice at index 0 holding `message`, followed by kUsage.
// The message text is spliced in raw, so it must already be a JSON object.
std::string blocking_reply(std::string_view message) {
  return std::string(R"({"choices":[{"index":0,"message":)") + std::string(message) + R"(}],"usage":)" +
         std::string(kUsage) + "}";
}

// ---- Blocking ----

TEST(CreateResponse, BlockingAnswerWithReasoningAndToolCall) {
  // The client's model "gpt-x" maps to the upstream name "deep-up". Both the upstream request and
  // the response object carry the mapped name.
  GatewayRig rig([](AppState& s) { s.model_map = {{"gpt-x", "deep-up"}}; });
  rig.upstream.push(FakeReply::json(
      200, blocking_reply(R"({"role":"assistant","content":"Hi","reasoning_content":"thinking hard",)"
                          R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]})")));
  // The capture starts before the post, so the handler's info lines for this request are recorded.
  testing_support::LogCapture capture("morlith=info");
  auto r = rig.post(R"({"model":"gpt-x","input":"hello","reasoning":{"effort":"high"},"metadata":{"k":"v"},)"
                    R"("tools":[{"type":"function","name":"f","parameters":{}}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // A blocking answer gets no x-reasoning-included header even at effort "high". The streamed case
  // in ReasoningHeaderOnlyForHighEfforts does get it.
  EXPECT_FALSE(r.header("x-reasoning-included").has_value());
  json::Value body = testing::json_of(r.body);
  EXPECT_EQ(body["model"], "deep-up");
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(json::to_string(body["metadata"]), R"({"k":"v"})");
  EXPECT_EQ(json::to_string(body["reasoning"]), R"({"effort":"high"})");
  // The echoed tool gets sorted members, and "strict": null is added although the request did not
  // send it.
  EXPECT_EQ(json::to_string(body["tools"]), R"([{"name":"f","parameters":{},"strict":null,"type":"function"}])");
  EXPECT_TRUE(testing_support::required_members(body));
  // One upstream message becomes three output items: its reasoning, its text as a message, then
  // its tool call.
  ASSERT_EQ(body["output"].size(), 3u);
  EXPECT_EQ(body["output"][0]["type"], "reasoning");
  EXPECT_EQ(body["output"][1]["content"][0]["text"], "Hi");
  EXPECT_EQ(body["output"][2]["call_id"], "call_1");

  const auto requests = rig.upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  json::Value sent = testing::json_of(requests[0].body);
  EXPECT_EQ(sent["model"], "deep-up");
  EXPECT_EQ(sent["stream"], false);
  // The request's reasoning.effort travels upstream as reasoning_effort, and a blocking request
  // goes with stream false.
  EXPECT_EQ(sent["reasoning_effort"], "high");

  const std::string id = body["id"];
  // The stored object serializes to exactly the bytes the client received.
  EXPECT_EQ(json::to_string(*rig.sessions().get_response(id)), r.body);
  auto items = rig.sessions().get_input_items(id);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]["content"][0]["text"], "hello");
  // The reasoning text is remembered under the tool call's id, so a later turn that answers call_1
  // can send it back.
  EXPECT_EQ(rig.sessions().get_reasoning("call_1"), "thinking hard");
  // The request is counted once under its method and status.
  EXPECT_EQ(rig.metric(R"(http_requests_total{method="POST",status="200"})"), 1);
  // One log line records the model as requested, and another records it as sent, with effort,
  // thinking, message count, tool count and tool names.
  EXPECT_TRUE(capture.contains("INFO morlith::handlers: \u2190 gpt-x effort=high"));
  EXPECT_TRUE(capture.contains("INFO morlith::handlers: \u2192 deep-up effort=high thinking=on msgs=1 tools=1 names=[f]"));
}

TEST(CreateResponse, BlockingUpstreamFailuresAreCountedWithTheirStatus) {
  struct Case {
    std::string_view name;
    std::optional<FakeReply> reply;
    unsigned status;
    std::string_view body_prefix;
  };
  // A refused connection gives 502 with the client library's error text. An upstream 429 is passed
  // on with its status and body. A 200 whose body is not JSON gives 500. All three answers are
  // plain text.
  const Case cases[] = {
      {"refused connection", std::nullopt, 502, "error sending request for url (http://127.0.0.1:"},
      {"429 passed on", FakeReply::json(429, R"({"error":{"message":"slow"}})"), 429, R"({"error":{"message":"slow"}})"},
      {"non-JSON 200", FakeReply::json(200, "not json"), 500, "error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake upstream is made only to take an address. It is reset once the rig holds its URL,
    // so nothing listens there.
    std::optional<FakeUpstream> gone;
    // The configure lambda runs while the rig is built, before the reset below, so upstream_url
    // points at the soon-closed address.
    GatewayRig rig([&](AppState& s) {
      if (!c.reply) {
        gone.emplace();
        s.upstream_url = gone->url("/v1");
      }
    });
    // From here on, connections to gone's address are refused.
    gone.reset();
    if (c.reply) rig.upstream.push(*c.reply);
    auto r = rig.post(R"({"model":"m","input":"hi"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix);
    // Upstream failures are counted under the status they produced. Entry refusals are not counted
    // at all (see EntryRefusalsAreNotCounted).
    EXPECT_EQ(rig.metric("http_requests_total{method=\"POST\",status=\"" + std::to_string(c.status) + "\"}"), 1);
  }
}

// The upstream reads a request on a reused connection and closes it without
// an answer, so it may have run the request. The gateway's own upstream
// client never writes such a request again: how often it goes out is the
// calling path's retry policy alone.
struct DroppedRequestRig {
  // The wait between attempts becomes a coroutine that returns at once, so retries cost no time.
  GatewayRig rig{[](AppState& s) {
    s.retry_wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  }};

  DroppedRequestRig() {
    // The state's http_client is replaced with a plain client built on the server's own
    // io_context. The requests then go through that client's connection pool, which the reused
    // connection below depends on.
    boost::asio::io_context* const lane0[] = {&rig.server->io()};
    rig.state->http_client = *upstream::make_plain_client(lane0);
  }

  // Answers one request, which leaves its connection idle in the pool, then
  // has the upstream read and drop the next `drops` requests.
  void warm_then_drop(int drops) {
    // The warm request is answered, and its connection is left idle in the pool for the next
    // request to reuse.
    rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    EXPECT_EQ(rig.post(R"({"model":"m","input":"warm"})").status, 200u);
    // This reply sends no head and resets the connection after the request has been read, so the
    // upstream may have acted on it.
    FakeReply drop;
    drop.send_head = false;
    drop.end = FakeReply::End::kReset;
    for (int i = 0; i < drops; ++i) rig.upstream.push(drop);
  }
};

TEST(CreateResponse, BlockingSendsARequestTheUpstreamReadOnce) {
  DroppedRequestRig t;
  // One drop is queued: the blocking path sends once, fails, and does not write the request again.
  t.warm_then_drop(1);
  const auto blocking = t.rig.post(R"({"model":"m","input":"hi"})");
  EXPECT_EQ(blocking.status, 502u) << blocking.body;
  // Total requests are the warm one plus a single attempt.
  EXPECT_EQ(t.rig.upstream.requests().size(), 1u + 1u);
}

TEST(CreateResponse, StreamedSendsARequestTheUpstreamReadInFourAttempts) {
  DroppedRequestRig t;
  // Five drops are queued, but only four are used.
  t.warm_then_drop(5);
  const auto streamed = t.rig.post(R"({"model":"m","input":"hi","stream":true})");
  // The status is 200 because a streamed answer reports upstream failure inside its events (see
  // FailuresCarryTheApiErrorCodes).
  EXPECT_EQ(streamed.status, 200u);
  // The warm request plus four attempts from the streamed path's own retry policy.
  EXPECT_EQ(t.rig.upstream.requests().size(), 1u + 4u);
}

// ---- Streamed and replayed ----

TEST(CreateResponse, AStoredLongInputReadsBackWholeFromTheHistoryAndTheItems) {
  // A 20000-character input goes through both the blocking and the streamed path, each on a fresh
  // rig.
  const std::string text(20000, 'q');
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "blocking");
    GatewayRig rig;
    if (stream) {
      rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"ok"}}]})"}));
    } else {
      rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    }
    json::Value request = {{"model", "m"}, {"input", text}, {"stream", stream}};
    auto r = rig.post(json::to_string(request));
    ASSERT_EQ(r.status, 200u) << r.body;
    // A streamed answer carries its id in the completed event, and a blocking one in its body.
    const std::string id = stream ? last_event(r.body, "response.completed")["response"]["id"].get<std::string>()
                                  : testing::json_of(r.body)["id"].get<std::string>();
    std::optional<std::vector<ChatMessage>> history;
    // The history can be written after the answer reaches the client, so it is polled up to 200
    // times 5 ms, one second in all.
    for (int i = 0; i < 200 && !(history = rig.sessions().get_history(id)); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(history);
    // Two entries: the whole question and the answer "ok".
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ(history->front().content, json::Value(text));
    EXPECT_EQ(history->back().content, json::Value("ok"));
    auto items = rig.sessions().get_input_items(id);
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)[0]["content"][0]["text"], text);
    // Gone with the response: what the history kept alive goes with it.
    EXPECT_TRUE(rig.sessions().delete_response(id));
    // Deleting the response also drops the history stored under its id.
    EXPECT_FALSE(rig.sessions().get_history(id));
  }
}

TEST(CreateResponse, StreamedAnswerThenReplayFromTheCache) {
  GatewayRig rig;
  // Three chunks: reasoning "hmm", text "Hel" then "lo", and usage on the last one.
  rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})",
                                    R"({"choices":[{"delta":{"content":"Hel"}}]})",
                                    R"({"choices":[{"delta":{"content":"lo"}}],"usage":)" + std::string(kUsage) + "}"}));
  const std::string request =
      R"({"model":"m","input":"hi","stream":true,"reasoning":{"effort":"xhigh"},"tools":[{"type":"function","name":"f"}]})";
  // A tool sent without parameters is echoed with "parameters": null and "strict": null.
  const std::string echoed_tools = R"([{"name":"f","parameters":null,"strict":null,"type":"function"}])";
  auto first = rig.post(request);
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "text/event-stream");
  // Effort "xhigh" sets the header on a streamed answer.
  EXPECT_EQ(first.header("x-reasoning-included"), "true");
  ASSERT_FALSE(event_names(first.body).empty());
  EXPECT_EQ(event_names(first.body).front(), "response.created");
  EXPECT_EQ(event_names(first.body).back(), "response.completed");
  EXPECT_TRUE(testing_support::stream_lifecycle(testing_support::events_of(first.body)));
  json::Value completed = last_event(first.body, "response.completed");
  EXPECT_EQ(completed["response"]["status"], "completed");
  EXPECT_EQ(json::to_string(completed["response"]["tools"]), echoed_tools);
  // The upstream request of a stream can be recorded after the client's body ends, so the check
  // waits for it.
  ASSERT_TRUE(rig.upstream.wait_for_requests(1));
  EXPECT_EQ(testing::json_of(rig.upstream.requests()[0].body)["stream"], true);

  testing_support::LogCapture capture("morlith=info");
  // The identical request body is answered from the request cache. The capture starts first so the
  // hit log line is recorded.
  auto second = rig.post(request);
  ASSERT_EQ(second.status, 200u);
  EXPECT_EQ(second.header("x-reasoning-included"), "true");
  ASSERT_FALSE(event_names(second.body).empty());
  EXPECT_EQ(event_names(second.body).front(), "response.created");
  EXPECT_TRUE(testing_support::stream_lifecycle(testing_support::events_of(second.body)));
  EXPECT_TRUE(capture.contains("request cache: hit (key="));
  EXPECT_EQ(rig.upstream.requests().size(), 1u);  // answered without the upstream
  json::Value replayed = last_event(second.body, "response.completed");
  // A replay is a new response with its own id, not the cached one.
  EXPECT_NE(replayed["response"]["id"], completed["response"]["id"]);
  EXPECT_EQ(json::to_string(replayed["response"]["tools"]), echoed_tools);
  // The same reasoning and text, under new item ids.
  auto texts = [](const json::Value& response) {
    std::vector<std::string> out;
    for (const auto& item : response["output"]) {
      for (const auto& part : item.value("content", json::Value::array())) out.push_back(part.value("text", ""));
      for (const auto& part : item.value("summary", json::Value::array())) out.push_back(part.value("text", ""));
    }
    return out;
  };
  EXPECT_EQ(texts(replayed["response"]), texts(completed["response"]));
  // The reasoning text stands as the item's content and as its summary.
  EXPECT_EQ(texts(completed["response"]), (std::vector<std::string>{"hmm", "hmm", "Hello"}));

  // Stored as sent, and replayed from the store as a whole stream.
  const std::string id = completed["response"]["id"];
  // The stored object equals the one the completed event carried.
  auto stored = rig.get("/v1/responses/" + id);
  EXPECT_EQ(testing::json_of(stored.body), completed["response"]);
  // With ?stream=true, the stored response is replayed as a whole event stream whose last event
  // carries that same object.
  auto replay = rig.get("/v1/responses/" + id + "?stream=true");
  const auto replay_events = testing_support::events_of(replay.body);
  EXPECT_TRUE(testing_support::stream_lifecycle(replay_events));
  EXPECT_EQ(replay_events.back().data["response"], completed["response"]);
}

// The item types of a stream in the order it added them.
std::vector<std::string> added_types(const std::vector<testing_support::StreamEvent>& events) {
  // Keeps only "response.output_item.added" events, in order, taking each item's type.
  std::vector<std::string> types;
  for (const auto& e : events) {
    if (e.name == "response.output_item.added") types.push_back(e.data["item"]["type"]);
  }
  return types;
}

// Every producer of a stream finishes each item (added, its events, done)
// before it adds the next, in ascending output_index (the lifecycle
// checker), with the items in the order the answer holds them: the live
// stream (whose reasoning closes when the text begins, and whose reasoning
// that only begins after the text gets an item after the message), its
// local calls, the cache replay (with the local calls' outputs the live
// answer gave), the replay of a stored response (live or
// background) and the image description.
TEST(CreateResponse, EveryProducerFinishesEachItemBeforeTheNext) {
  GatewayRig rig([](AppState& s) {
    auto executor = std::make_shared<LocalExecutorConfig>();
    // Configured, so that the MCP call gets its output item (a refusal: the
    // request offered no such server).
    executor->mcp.servers["other"] = McpServerConfig{.label = "other", .command = "true"};
    s.executor = executor;
    s.vision_endpoint = "v1/coding_plan/vlm";
    s.vision_model = "vision-1";
  });
  // Points the vision client at the rig's fake vision upstream, used by the image-description row.
  rig.state->vision_upstream_url = rig.vision.url();
  // Two calls in one chunk: apply_patch, and local_mcp_call naming server "fs". The second is
  // expected to produce both a call item and its output item.
  const std::string calls =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_f","function":{"name":"apply_patch","arguments":"{\"p\":1}"}},)"
      R"({"index":1,"id":"call_m","function":{"name":"local_mcp_call","arguments":"{\"server\":\"fs\",\"name\":\"read\"}"}}]}}]})";
  // The first live stream has reasoning, then text, then more reasoning, then the two calls. Its
  // reasoning item closes when the text begins.
  rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"reasoning_content":"think"}}]})",
                                    R"({"choices":[{"delta":{"content":"Hi"}}]})",
                                    R"({"choices":[{"delta":{"reasoning_content":" more"}}]})", calls}));
  // Reasoning that first arrives after the text gets its own item, placed after the message.
  rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"A"}}]})",
                                    R"({"choices":[{"delta":{"reasoning_content":"late"}}]})",
                                    R"({"choices":[{"delta":{"content":"B"}}]})"}));
  // Answers the background row, whose job calls upstream without streaming.
  rig.upstream.push(FakeReply::json(
      200, blocking_reply(R"({"role":"assistant","content":"Hi","reasoning_content":"think",)"
                          R"("tool_calls":[{"id":"call_b","type":"function","function":{"name":"f","arguments":"{}"}}]})")));
  rig.vision.push(FakeReply::json(200, R"({"content":"a red square"})"));
  const std::string live_request = R"({"model":"m","input":"hi","stream":true})";
  std::string live_id;
  std::string background_id;

  struct Row {
    std::string_view producer;
    std::function<std::string()> body;  // the stream's body
    std::vector<std::string> items;
  };
  // The five items of the first live answer, including the output the MCP call was given.
  const std::vector<std::string> with_output = {"reasoning", "message", "function_call", "mcp_tool_call",
                                                "mcp_tool_call_output"};
  // The rows share one rig and run in order. The cache replay reuses the first row's request, and
  // the stored replay reads live_id from the first row. Pushed replies go to the three rows that
  // call upstream: the first live stream, the reasoning-after-text stream and the background job.
  // The cache and stored replays use no reply, and the image row uses the vision reply.
  const Row rows[] = {
      {"live stream with local calls", [&] { return rig.post(live_request).body; }, with_output},
      {"reasoning after the text", [&] { return rig.post(R"({"model":"m","input":"other","stream":true})").body; },
       {"message", "reasoning"}},
      {"cache replay", [&] { return rig.post(live_request).body; }, with_output},
      {"replay of the stored response", [&] { return rig.get("/v1/responses/" + live_id + "?stream=true").body; },
       with_output},
      {"replay of a background response",
       [&] {
         // The background post answers at once with the queued object, and its job consumes the
         // third pushed reply.
         const json::Value queued = testing::json_of(rig.post(R"({"model":"m","input":"bg","background":true})").body);
         background_id = queued["id"];
         EXPECT_TRUE(rig.wait_for_status(background_id, "completed"));
         return rig.get("/v1/responses/" + background_id + "?stream=true").body;
       },
       {"reasoning", "message", "function_call"}},
      {"image description",
       [&] { return rig.post(R"({"model":"m","stream":true,"input":)" + std::string(kImageInput) + "}").body; },
       {"message"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.producer);
    const auto events = testing_support::events_of(row.body());
    EXPECT_TRUE(testing_support::stream_lifecycle(events));
    EXPECT_EQ(added_types(events), row.items);
    ASSERT_FALSE(events.empty());
    // live_id is empty only before the first row runs, so it takes the first live answer's id,
    // which the stored-replay row uses.
    if (live_id.empty()) live_id = events.back().data["response"]["id"];
  }
}

// A failed response carries only error codes typed clients know: 429 is
// "rate_limit_exceeded", a 400 that says the context is full
// "context_length_exceeded", every other failure "server_error", the detail
// in the message; in the stream's "response.failed" and in the stored
// object alike, while a blocking answer still passes the upstream's status
// and body on.
TEST(CreateResponse, FailuresCarryTheApiErrorCodes) {
  using namespace std::chrono_literals;
  // One failure scenario. Its replies are queued in turn, and the expected code and message prefix
  // must appear both in the stream or job result and in the stored object.
  struct Row {
    std::string_view name;
    std::string request;
    std::vector<FakeReply> replies;  // the upstream's answers, in turn
    std::string_view code;
    std::string_view message;  // its start
    bool refused = false;      // nothing listens where the upstream was
    bool shut_down = false;    // the server's stop ends the background job
  };
  const std::string streamed = R"({"model":"m","input":"hi","stream":true})";
  const std::string background = R"({"model":"m","input":"hi","background":true})";
  // Codes: 429 gives "rate_limit_exceeded". A full context, known by the error's code, by its
  // message, or by a 500 of type "exceed_context_size_error", gives "context_length_exceeded".
  // Anything else gives "server_error". The streamed 429 row queues four replies because a stream
  // tries four times. The cut stream sends no [DONE].
  const Row rows[] = {
      {"streamed 500", streamed, {FakeReply::json(500, "boom")}, "server_error", "upstream 500: boom"},
      {"streamed 429, retries spent", streamed, std::vector<FakeReply>(4, FakeReply::json(429, "slow down")),
       "rate_limit_exceeded", "upstream 429: slow down"},
      {"streamed 400", streamed, {FakeReply::json(400, "bad")}, "server_error", "upstream 400: bad"},
      {"blocking 429", R"({"model":"m","input":"hi"})", {FakeReply::json(429, "slow down")}, "rate_limit_exceeded",
       "upstream 429: slow down"},
      {"streamed 400, context full by its code", streamed,
       {FakeReply::json(400, R"({"error":{"message":"too long","code":"context_length_exceeded"}})")},
       "context_length_exceeded", "upstream 400: {"},
      {"blocking 400, context full by its message", R"({"model":"m","input":"hi"})",
       {FakeReply::json(400, R"({"message":"This model's maximum context length is 8192 tokens.","code":400})")},
       "context_length_exceeded", "upstream 400: {"},
      {"streamed 500, llama-server's full context", streamed,
       {FakeReply::json(500, R"({"error":{"code":500,"message":"request (9000 tokens) exceeds the available )"
                             R"(context size (8192 tokens), try increasing it","type":"exceed_context_size_error"}})")},
       "context_length_exceeded", "upstream 500: {"},
      {"cut stream", streamed, {FakeReply::sse({R"({"choices":[{"delta":{"content":"par"}}]})"}, false)},
       "server_error", "upstream stream ended before [DONE]"},
      {"connection error", streamed, {}, "server_error", "error sending request for url (", true},
      {"background failure", background, {FakeReply::json(500, "boom")}, "server_error", "upstream 500: boom"},
      {"shutdown", background, {FakeReply::hang()}, "server_error", "the server is shutting down", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<FakeUpstream> gone;
    // The id of the response stored last (a blocking answer's is not in its plain-text answer).
    auto stored_id = std::make_shared<std::string>();
    GatewayRig rig([&](AppState& s) {
      s.retry_wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
      // Each reindexed response overwrites the id, so the value left is the last response stored.
      s.session_store->set_reindex_hook([stored_id](const std::string& id) { *stored_id = id; });
      if (row.refused) {
        gone.emplace();
        s.upstream_url = gone->url("/v1");
      }
    });
    // Releases the placeholder upstream, so a refused row connects to a closed address.
    gone.reset();
    for (const FakeReply& reply : row.replies) rig.upstream.push(reply);
    const auto answer = rig.post(row.request);
    std::string id;
    // The row kind is told by comparing the request text itself with the two shared request
    // strings.
    if (row.request == streamed) {
      const auto events = testing_support::events_of(answer.body);
      EXPECT_TRUE(testing_support::stream_lifecycle(events));  // a known code included
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().name, "response.failed");
      const json::Value& error = events.back().data["response"]["error"];
      EXPECT_EQ(error["code"], row.code);
      EXPECT_TRUE(error["message"].get<std::string>().starts_with(row.message)) << json::to_string(error);
      id = events.back().data["response"]["id"];
    } else if (row.request == background) {
      id = testing::json_of(answer.body)["id"];
      // The shutdown row first waits until the job is in progress and its request has reached the
      // upstream, so stop_all stops exactly one running job.
      if (row.shut_down) {
        ASSERT_TRUE(rig.wait_for_status(id, "in_progress"));
        ASSERT_TRUE(rig.upstream.wait_for_requests(1));
        EXPECT_EQ(rig.state->background_jobs->stop_all(), 1u);
      }
      EXPECT_TRUE(rig.wait_for_status(id, "failed"));
    } else {
      // The upstream's own answer, passed on.
      EXPECT_EQ(answer.status, row.replies.front().status);
      EXPECT_EQ(answer.body, row.replies.front().body.front().bytes);
      id = *stored_id;
    }
    // Whichever path failed, a failed object with the API code and message is stored.
    const std::optional<json::Value> stored = rig.sessions().get_response(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["status"], "failed");
    EXPECT_TRUE(testing_support::required_members(*stored));
    EXPECT_EQ((*stored)["error"]["code"], row.code);
    EXPECT_TRUE((*stored)["error"]["message"].get<std::string>().starts_with(row.message))
        << json::to_string((*stored)["error"]);
  }
}

TEST(CreateResponse, CacheIsBypassedWithAConversationOrWithoutStore) {
  for (std::string_view extra : {R"(,"conversation":"conv_1")", R"(,"store":false)"}) {
    SCOPED_TRACE(extra);
    GatewayRig rig;
    // set_default answers every request, so both posts can go upstream.
    rig.upstream.set_default(FakeReply::sse({R"({"choices":[{"delta":{"content":"x"}}]})"}));
    const std::string request = std::string(R"({"model":"m","input":"hi","stream":true)") + std::string(extra) + "}";
    EXPECT_EQ(rig.post(request).status, 200u);
    EXPECT_EQ(rig.post(request).status, 200u);
    // Both requests reached the upstream: a conversation or store false bypasses the cache.
    EXPECT_EQ(rig.upstream.requests().size(), 2u);
    // Nothing was put in the cache either.
    EXPECT_EQ(rig.state->request_cache->size(), 0u);
  }
}

TEST(CreateResponse, ReasoningHeaderOnlyForHighEfforts) {
  struct Case {
    std::string_view effort;
    bool header;
  };
  // Only "high" and "xhigh" add the header. An empty effort sends no reasoning member at all.
  const Case cases[] = {{"high", true}, {"xhigh", true}, {"medium", false}, {"low", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effort);
    GatewayRig rig;
    rig.upstream.set_default(FakeReply::sse({R"({"choices":[{"delta":{"content":"x"}}]})"}));
    std::string request = R"({"model":"m","input":"hi","stream":true)";
    if (!c.effort.empty()) request += R"(,"reasoning":{"effort":")" + std::string(c.effort) + "\"}";
    auto r = rig.post(request + "}");
    EXPECT_EQ(r.header("x-reasoning-included").has_value(), c.header);
  }
}

// ---- Background ----

TEST(CreateResponse, BackgroundIsQueuedThenInProgressThenCompleted) {
  // A clock that moves on at every reading.
  GatewayRig rig([](AppState& s) {
    // The clock starts at 1000 and adds one at every reading, so any later reading is strictly
    // greater. completed_at > created_at below depends on this.
    s.clock = [seconds = std::make_shared<std::atomic<std::uint64_t>>(1000)] { return (*seconds)++; };
  });
  FakeReply slow = FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"done later"})"));
  // The 300 ms delay before the head keeps the job in progress long enough for wait_for_status to
  // see "in_progress".
  slow.head_delay = 300ms;
  rig.upstream.push(slow);
  auto r = rig.post(R"({"model":"m","input":"hi","background":true,"tools":[{"type":"function","name":"f"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(r.header("x-reasoning-included").has_value());
  json::Value queued = testing::json_of(r.body);
  EXPECT_TRUE(testing_support::required_members(queued));
  EXPECT_EQ(json::to_string(queued["tools"]), R"([{"name":"f","parameters":null,"strict":null,"type":"function"}])");
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["background"], true);
  EXPECT_EQ(queued["store"], true);
  // The queued object is answered before any upstream work, with an empty output list.
  EXPECT_EQ(json::to_string(queued["output"]), "[]");
  const std::string id = queued["id"];
  EXPECT_TRUE(rig.wait_for_status(id, "in_progress"));
  EXPECT_TRUE(rig.wait_for_status(id, "completed"));
  auto stored = rig.sessions().get_response(id);
  EXPECT_EQ((*stored)["output"][0]["content"][0]["text"], "done later");
  EXPECT_TRUE(testing_support::required_members(*stored));
  EXPECT_EQ((*stored)["background"], true);
  EXPECT_EQ(json::to_string((*stored)["tools"]), R"([{"name":"f","parameters":null,"strict":null,"type":"function"}])");
  // One creation time for every object of the response; the job's own
  // time is its completion time.
  EXPECT_EQ((*stored)["created_at"], queued["created_at"]);
  // The queued object carries completed_at as null.
  EXPECT_TRUE(queued["completed_at"].is_null());
  EXPECT_GT((*stored)["completed_at"].get<std::uint64_t>(), queued["created_at"].get<std::uint64_t>());
  EXPECT_TRUE(rig.sessions().get_input_items(id).has_value());
  // The job leaves the table after it completes. Polled up to 200 times 5 ms.
  for (int i = 0; i < 200 && rig.state->background_jobs->size() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.state->background_jobs->size(), 0u);
}

TEST(CreateResponse, AbortedBackgroundJobLeavesTheResponseCancelled) {
  GatewayRig rig;
  // The upstream reads the request and never answers, so the job stays in progress until it is
  // aborted.
  rig.upstream.push(FakeReply::hang());
  auto r = rig.post(R"({"model":"m","input":"hi","background":true})");
  const std::string id = testing::json_of(r.body)["id"];
  ASSERT_TRUE(rig.upstream.wait_for_requests(1));
  ASSERT_TRUE(rig.wait_for_status(id, "in_progress"));
  // What the cancel endpoint does: store "cancelled", then abort the job.
  json::Value cancelled = *rig.sessions().get_response(id);
  cancelled["status"] = "cancelled";
  rig.sessions().save_response(id, cancelled);
  EXPECT_TRUE(rig.state->background_jobs->abort(id));
  // Aborting the job closes its upstream connection.
  EXPECT_TRUE(rig.upstream.wait_for_closed_connections(1, 5s));
  // Gives the aborted job time to save anything it would save, so the check below sees the final
  // status.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.sessions().response_status(id), "cancelled");
  // A cancelled job leaves no history under its id.
  EXPECT_FALSE(rig.sessions().get_history(id).has_value());
}

TEST(CreateResponse, AbortedJobNeverStaysInProgress) {
  GatewayRig rig;
  rig.upstream.push(FakeReply::hang());
  auto r = rig.post(R"({"model":"m","input":"hi","background":true})");
  const std::string id = testing::json_of(r.body)["id"];
  ASSERT_TRUE(rig.upstream.wait_for_requests(1));
  ASSERT_TRUE(rig.wait_for_status(id, "in_progress"));
  // The abort lands without a stored "cancelled" (as when the cancel's save
  // raced the job's own "in_progress" save).
  EXPECT_TRUE(rig.state->background_jobs->abort(id));
  // With nothing stored beforehand, the job itself stores "cancelled" after the abort.
  EXPECT_TRUE(rig.wait_for_status(id, "cancelled"));
}

// The jobs the server's stop drops leave their responses failed, as a live
// stream cut off by the stop does, and leave the table as they end.
TEST(CreateResponse, JobsStoppedWithTheServerLeaveTheirResponsesFailed) {
  GatewayRig rig;
  // Every request hangs, so all three jobs are in progress when stop_all runs.
  rig.upstream.set_default(FakeReply::hang());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = rig.post(R"({"model":"m","input":"hi","background":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    ids.push_back(testing::json_of(r.body)["id"]);
  }
  for (const std::string& id : ids) ASSERT_TRUE(rig.wait_for_status(id, "in_progress"));
  // stop_all returns the number of jobs it stopped.
  EXPECT_EQ(rig.state->background_jobs->stop_all(), 3u);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(rig.wait_for_status(id, "failed"));
    const json::Value stored = *rig.sessions().get_response(id);
    // The error holds exactly a code and a message.
    EXPECT_EQ(stored["error"], json::Value({{"code", "server_error"}, {"message", "the server is shutting down"}}));
  }
  // Stopped jobs leave the table as they end. Polled up to 500 times 10 ms.
  for (int i = 0; i < 500 && rig.state->background_jobs->size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.state->background_jobs->size(), 0u);
}

// ---- Refusals ----

TEST(CreateResponse, PipelineRefusalsLeaveTheConversationUnchanged) {
  struct Case {
    std::string_view name;
    std::string_view request;
    std::string_view param;
    std::string_view code;
  };
  // Every case names conv_1, so a refusal that touched the conversation would change its item
  // count. A previous response together with a conversation, background without store,
  // top_logprobs, streamed background, an unresolved item reference, and input that reduces to
  // nothing are all refused with 400.
  const Case cases[] = {
      {"previous response with conversation",
       R"({"model":"m","input":"x","previous_response_id":"resp_0","conversation":"conv_1"})", "conversation",
       "invalid_request_error"},
      {"background without store", R"({"model":"m","input":"x","conversation":"conv_1","background":true,"store":false})",
       "store", "invalid_request_error"},
      {"top_logprobs", R"({"model":"m","input":"x","conversation":"conv_1","top_logprobs":2})", "top_logprobs",
       "unsupported_feature"},
      {"background streaming", R"({"model":"m","input":"x","conversation":"conv_1","background":true,"stream":true})",
       "background", "unsupported_feature"},
      {"an item named by reference that nothing holds",
       R"({"model":"m","conversation":"conv_1","input":[{"role":"user","content":"x"},{"type":"item_reference","id":"msg_0"}]})",
       "input", "invalid_request_error"},
      {"nothing left to send",
       R"({"model":"m","conversation":"conv_1","background":true,"input":[{"type":"function_call_output","call_id":"c9","output":"42"}]})",
       "input", "invalid_request_error"},
  };
  GatewayRig rig;
  // conv_1 is seeded with one item, and that count must hold after every refusal.
  rig.sessions().save_conversation_items("conv_1", {json::Value{{"id", "item_0"}, {"type", "message"}}});
  // Unlike entry refusals, these 400s are counted, one more per case.
  double counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig.post(c.request);
    EXPECT_EQ(r.status, 400u);
    json::Value error = testing::json_of(r.body)["error"];
    EXPECT_EQ(error["param"], c.param);
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(rig.sessions().get_conversation_items("conv_1").size(), 1u);
    EXPECT_EQ(rig.metric(R"(http_requests_total{method="POST",status="400"})"), ++counted);
  }
  // None of the refusals reached the upstream or stored a response.
  EXPECT_TRUE(rig.upstream.requests().empty());
  EXPECT_EQ(rig.sessions().sizes().responses, 0u);
}

// A request is refused when its translation leaves no message at all;
// one that leaves any message (an empty text, its instructions, the
// history it continues) goes upstream.
TEST(CreateResponse, ARequestWithNoMessageToSendIsRefused) {
  // A tool output whose call appears nowhere.
  const std::string orphan = R"([{"type":"function_call_output","call_id":"c9","output":"42"}])";
  struct Case {
    std::string_view name;
    std::string request;  // "<prev>" stands for the id of a stored answer
    std::size_t sent;     // messages sent upstream; 0: refused
  };
  // The sent count is the message count that went upstream, where 0 means refused. Hosted tool
  // calls are dropped, so question, answer and follow-up give 3. The orphan output after a stored
  // turn is dropped, leaving that turn's user "hi" and assistant "ok", which gives 2.
  const Case cases[] = {
      {"no input", R"({"model":"m"})", 0},
      {"an empty list, streamed", R"({"model":"m","stream":true,"input":[]})", 0},
      {"only an answer to no call", R"({"model":"m","input":)" + orphan + "}", 0},
      {"only reasoning", R"({"model":"m","input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"t"}]}]})",
       0},
      {"empty instructions and nothing else", R"({"model":"m","instructions":"","input":[]})", 0},
      {"only hosted tool calls sent back",
       R"({"model":"m","input":[{"type":"file_search_call","id":"fs_1","queries":["q"],"status":"completed"},)"
       R"({"type":"web_search_call","id":"ws_1","status":"completed"}]})",
       0},
      {"a hosted tool call between a question and its answer",
       R"({"model":"m","input":[{"role":"user","content":"q"},{"type":"web_search_call","id":"ws_1","status":"completed"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},{"role":"user","content":"more"}]})",
       3},
      {"an empty text", R"({"model":"m","input":""})", 1},
      {"instructions alone", R"({"model":"m","instructions":"be brief","input":[]})", 1},
      {"an answer to no call after a stored turn", R"({"model":"m","previous_response_id":"<prev>","input":)" + orphan + "}",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig;
    rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    std::string request = c.request;
    // "<prev>" is six characters. It is replaced by the id of a first answered turn made on the
    // same rig.
    if (const auto at = request.find("<prev>"); at != std::string::npos) {
      auto first = rig.post(R"({"model":"m","input":"hi"})");
      ASSERT_EQ(first.status, 200u) << first.body;
      request.replace(at, 6, testing::json_of(first.body)["id"].get<std::string>());
    }
    // Counts are taken after the optional first turn, so only the case's own request is measured.
    const std::size_t sent_before = rig.upstream.requests().size();
    const std::size_t stored_before = rig.sessions().sizes().responses;
    auto r = rig.post(request);
    if (c.sent == 0) {
      EXPECT_EQ(r.status, 400u);
      const json::Value error = testing::json_of(r.body)["error"];
      EXPECT_EQ(error["code"], "invalid_request_error");
      EXPECT_EQ(error["param"], "input");
      EXPECT_NE(r.body.find("no message to send"), std::string::npos) << r.body;
      EXPECT_EQ(rig.upstream.requests().size(), sent_before);
      EXPECT_EQ(rig.sessions().sizes().responses, stored_before);
    } else {
      EXPECT_EQ(r.status, 200u) << r.body;
      const auto requests = rig.upstream.requests();
      ASSERT_EQ(requests.size(), sent_before + 1);
      // The upstream request of an accepted case carries exactly c.sent messages.
      EXPECT_EQ(testing::json_of(requests.back().body)["messages"].size(), c.sent);
    }
  }
}

TEST(CreateResponse, EntryRefusalsAreNotCounted) {
  struct Case {
    std::string_view name;
    std::string_view request;
    unsigned status;
    std::string_view want;  // part of the body
  };
  // The tool policy is built from the settings "fs" and "default". Under it, MCP server "B" and
  // the "browser" display are refused.
  GatewayRig rig([](AppState& s) { s.tool_policy = ToolPolicy::from_settings("fs", "default"); });
  // Refusals before the pipeline: unsupported include, tool policy, unknown prompt or file (404),
  // and a body that does not decode (422). Only "foo", the first unsupported include, is named.
  const Case cases[] = {
      {"include", R"({"model":"m","include":["usage","foo","bar"]})", 400,
       R"("message":"include field 'foo' is not supported by this relay","param":"include")"},
      {"MCP server", R"({"model":"m","tools":[{"type":"mcp","server_url":"B","name":"fs"}]})", 400,
       R"("message":"MCP server 'B' is not allowed by local tool policy","param":"tools")"},
      {"computer display", R"({"model":"m","tools":[{"type":"computer_use","environment":"browser"}]})", 400,
       R"("message":"computer display 'browser' is not allowed by local tool policy")"},
      {"prompt template", R"({"model":"m","prompt":{"id":"p1"}})", 404,
       R"({"error":{"code":"not_found","message":"No prompt found with id p1","param":"prompt","type":"invalid_request_error"}})"},
      {"unknown file reference",
       R"({"model":"m","input":[{"role":"user","content":[{"type":"input_file","file_id":"file_1"}]}]})", 404,
       R"({"error":{"code":"not_found","message":"No file found with id file_1","param":"file_id","type":"invalid_request_error"}})"},
      {"missing model", R"({"input":"hi"})", 422, "missing field `model` at line 1 column 14"},
      {"not JSON", "{nope", 422, " at line 1 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig.post(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
  }
  // The metrics output has no http_requests_total series at all, so none of these requests were
  // counted.
  EXPECT_EQ(rig.state->metrics->gather().find("http_requests_total"), std::string::npos);
  EXPECT_TRUE(rig.upstream.requests().empty());
}

// A client that offers web search asks for its sources too: the request is
// served, with web search sent upstream as the chat request's option.
TEST(CreateResponse, WebSearchIncludesAreServed) {
  GatewayRig rig;
  rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"found"})")));
  auto r = rig.post(R"({"model":"m","input":"news?","tools":[{"type":"web_search"}],)"
                    R"("include":["web_search_call.action.sources","web_search_call.results"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(testing::json_of(r.body)["output"][0]["content"][0]["text"], "found");
  const auto requests = rig.upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The web-search include values are accepted, and web search goes upstream as web_search_options
  // on the chat request.
  EXPECT_TRUE(testing::json_of(requests[0].body).contains("web_search_options")) << requests[0].body;
}

TEST(CreateResponse, PromptTemplateIsRenderedIntoTheUpstreamRequest) {
  GatewayRig rig;
  // The template fills {{name}} and {{n}} from the request's variables. Its metadata {"o":1} goes
  // into the response's metadata as JSON text.
  testing::write_text(rig.prompts_dir.path() / "greet.json",
                      R"({"instructions":"Greet {{name}} politely.","input_prefix":"Context: {{n}}","metadata":{"o":1}})");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "blocking");
    if (stream) {
      rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"Hi"}}],"usage":)" + std::string(kUsage) + "}"}));
    } else {
      rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"Hi"})")));
    }
    const std::size_t before = rig.upstream.requests().size();
    // The request's own "Own." instructions follow the rendered template's instructions, and the
    // rendered input_prefix goes before the user's input. Each join uses a blank line.
    auto r = rig.post(std::string(R"({"model":"m","input":"hello","instructions":"Own.","stream":)") +
                      (stream ? "true" : "false") +
                      R"(,"prompt":{"id":"greet","version":"2","variables":{"name":"Ann","n":3}}})");
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_TRUE(rig.upstream.wait_for_requests(before + 1));
    json::Value sent = testing::json_of(rig.upstream.requests()[before].body);
    ASSERT_EQ(sent["messages"].size(), 2u) << sent.dump();
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    EXPECT_EQ(sent["messages"][0]["content"], "Greet Ann politely.\n\nOwn.");
    EXPECT_EQ(sent["messages"][1]["role"], "user");
    EXPECT_EQ(json::to_string(sent["messages"][1]["content"]), R"("Context: 3\n\nhello")");
    json::Value response = stream ? last_event(r.body, "response.completed")["response"] : testing::json_of(r.body);
    // The response's metadata names the prompt id, the requested version and the template's
    // metadata, serialized as a string.
    EXPECT_EQ(json::to_string(response["metadata"]),
              R"({"prompt_id":"greet","prompt_metadata":"{\"o\":1}","prompt_version":"2"})");
    EXPECT_EQ(response["instructions"], "Greet Ann politely.\n\nOwn.");
  }
  // Both the blocking and the streamed request are counted as 200.
  EXPECT_EQ(rig.metric(R"(http_requests_total{method="POST",status="200"})"), 2);
}

TEST(CreateResponse, UndecodableBodyLogsItsSizeAndFingerprint) {
  GatewayRig rig;
  testing_support::LogCapture capture("morlith=info");
  auto r = rig.post(R"({"input":"hi"})");
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // The body `{"input":"hi"}` is 14 bytes long. Its end, column 14, is where the missing `model`
  // is reported.
  EXPECT_EQ(r.body, "missing field `model` at line 1 column 14");
  EXPECT_TRUE(capture.contains("ERROR morlith::handlers: JSON parse error: missing field `model` at line 1 column 14"));
  // The bad body is logged by its size (14) and a hash, not by its content.
  EXPECT_TRUE(capture.contains("ERROR morlith::handlers: invalid request body: bytes=14 hash="));
}

TEST(CreateResponse, RateLimitRefusesWith429AndCountsTheKey) {
  struct Case {
    std::string client_key;
    std::string label;
  };
  // Without a client key, hits are counted under "rl_default". With one, they are counted under
  // rate_limit_key of the key.
  const Case cases[] = {{"", "rl_default"}, {"sk-client", rate_limit_key("sk-client")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GatewayRig rig([&](AppState& s) {
      s.client_api_key = c.client_key;
      // One request per 60 seconds, so the second post is refused.
      s.rate_limiter = std::make_shared<RateLimiter>(1, 60);
    });
    rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    std::vector<std::pair<std::string, std::string>> auth;
    if (!c.client_key.empty()) auth.emplace_back("Authorization", "Bearer " + c.client_key);
    EXPECT_EQ(rig.post(R"({"model":"m","input":"hi"})", auth).status, 200u);
    auto refused = rig.post(R"({"model":"m","input":"hi"})", auth);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body,
              R"({"error":{"code":"rate_limited","message":"rate limit exceeded: 1 req per 60s","type":"rate_limit_error"}})");
    EXPECT_EQ(rig.metric("rate_limit_hits_total{key=\"" + c.label + "\"}"), 1);
    EXPECT_EQ(rig.metric(R"(http_requests_total{method="POST",status="200"})"), 1);
    // The 429 series reads as -1 here: the limiter's refusal is not counted under
    // http_requests_total.
    EXPECT_EQ(rig.metric(R"(http_requests_total{method="POST",status="429"})"), -1);
    // The refused request never went upstream.
    EXPECT_EQ(rig.upstream.requests().size(), 1u);
  }
}

// ---- Items, conversations and ids ----

TEST(CreateResponse, InputItemsAndConversationGetTheirIds) {
  GatewayRig rig;
  rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
  // An empty conversation object creates a new conversation. The three input items get ids unless
  // they carry one.
  auto r = rig.post(R"({"model":"m","conversation":{},"input":[{"role":"user","content":"a"},)"
                    R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}","id":"fc_1"},)"
                    R"({"type":"function_call_output","call_id":"c1"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  json::Value body = testing::json_of(r.body);
  const std::string conv = body["conversation"]["id"];
  EXPECT_EQ(conv.rfind("conv_", 0), 0u);
  // "conv_" followed by 32 characters gives 37.
  EXPECT_EQ(conv.size(), 37u);
  EXPECT_EQ(body["conversation"]["object"], "conversation");
  auto items = *rig.sessions().get_input_items(body["id"]);
  ASSERT_EQ(items.size(), 3u);
  const std::string first = items[0]["id"];
  // Generated item ids share a stem and end in the item's index. The call keeps its own "fc_1", so
  // the output gets stem + "2".
  ASSERT_TRUE(first.starts_with("item_") && first.ends_with("_0")) << first;
  const std::string stem = first.substr(0, first.size() - 1);
  EXPECT_EQ(items[1]["id"], "fc_1");
  // The output with none given is stored with "output": null and status "completed" added.
  EXPECT_EQ(json::to_string(items[2]), R"({"call_id":"c1","id":")" + stem +
                                           R"(2","output":null,"status":"completed","type":"function_call_output"})");
  // The conversation holds the input items, then the answer's output.
  auto conversation = rig.sessions().get_conversation_items(conv);
  // Three input items, then the answer's message.
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_EQ(conversation[3]["type"], "message");
  EXPECT_TRUE(rig.sessions().get_conversation(conv).has_value());

  // A second request with a conversation object without id gets a new one.
  auto again = rig.post(R"({"model":"m","conversation":{"id":""},"input":"b"})");
  EXPECT_NE(testing::json_of(again.body)["conversation"]["id"], conv);
}

// A turn without `store` is listed in its conversation whole, its question
// and its answer, as its history holds both.
TEST(CreateResponse, AStorelessConversationTurnIsListedWithItsQuestion) {
  GatewayRig rig;
  rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "blocking");
    if (streamed) {
      // The pushed stream reply answers the streamed turn in place of the default JSON reply.
      rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"ok"}}]})"}));
    }
    const std::string conversation = streamed ? "conv_s" : "conv_b";
    auto r = rig.post(R"({"model":"m","conversation":")" + conversation + R"(","store":false,"stream":)" +
                      (streamed ? "true" : "false") + R"(,"input":"b"})");
    ASSERT_EQ(r.status, 200u);
    auto items = rig.sessions().get_conversation_items(conversation);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["role"], "user");
    EXPECT_EQ(items[0]["content"][0]["text"], "b");
    EXPECT_EQ(items[1]["type"], "message");
    EXPECT_EQ(rig.sessions().get_conversation(conversation)->size(), 2u);
    // With store false, the conversation holds both items and a two-message history, yet no
    // response object is stored.
    EXPECT_EQ(rig.sessions().sizes().responses, 0u);
  }
}

// ---- Chained turns ----

// The messages an upstream request carried (support/chat_lines.hpp).
std::vector<std::string> sent_messages(const testing::RecordedRequest& request) {
  return testing::chat_lines(testing::json_of(request.body));
}

using Messages = std::vector<std::string>;

TEST(CreateResponse, ChainedTurnsCarryTheHistoryOfTheResponseTheyContinue) {
  GatewayRig rig;
  rig.upstream.push(
      FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"one","reasoning_content":"r1"})")));
  rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"two"}}]})",
                                    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
                                    R"("type":"function","function":{"name":"f","arguments":"{}"}}]}}]})"}));
  rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"three"})")));

  auto first = rig.post(R"({"model":"m","instructions":"be brief","input":"first"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string first_id = testing::json_of(first.body)["id"];
  const json::Value first_object = testing::json_of(first.body);
  // The member is present as null, not left out.
  EXPECT_TRUE(first_object.contains("previous_response_id") && first_object["previous_response_id"].is_null());

  auto second = rig.post(R"({"model":"m","instructions":"be terse","stream":true,"previous_response_id":")" +
                         first_id + R"(","input":"second","tools":[{"type":"function","name":"f"}]})");
  ASSERT_EQ(second.status, 200u) << second.body;
  const json::Value completed = last_event(second.body, "response.completed")["response"];
  EXPECT_EQ(completed["previous_response_id"], first_id);
  const std::string second_id = completed["id"];

  auto third = rig.post(R"({"model":"m","previous_response_id":")" + second_id +
                        R"(","input":[{"type":"function_call_output","call_id":"call_1","output":"42"}]})");
  ASSERT_EQ(third.status, 200u) << third.body;
  const std::string third_id = testing::json_of(third.body)["id"];
  EXPECT_EQ(testing::json_of(third.body)["previous_response_id"], second_id);
  EXPECT_EQ(rig.sessions().get_response(third_id)->at("previous_response_id"), second_id);

  // Each turn's own instructions lead; the earlier ones are not carried over.
  const auto requests = rig.upstream.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(sent_messages(requests[0]), (Messages{"system:be brief", "user:first"}));
  // The second turn's own instructions replace the first turn's. The stored turn's messages
  // follow, then the new input.
  EXPECT_EQ(sent_messages(requests[1]), (Messages{"system:be terse", "user:first", "assistant:one", "user:second"}));
  // The first answer's reasoning travels back on its assistant message.
  EXPECT_EQ(testing::json_of(requests[1].body)["messages"][2]["reasoning_content"], "r1");
  // The third turn has no instructions. The second answer appears as text with its call id,
  // followed by the tool message with "42".
  EXPECT_EQ(sent_messages(requests[2]), (Messages{"user:first", "assistant:one", "user:second", "assistant:two[call_1]",
                                                  "tool(call_1):42"}));
  // The third response keeps the whole chain, its answer last.
  const auto history = rig.sessions().get_history(third_id);
  ASSERT_TRUE(history.has_value());
  // Six entries: first, one, second, two with its call, the tool answer, and three.
  ASSERT_EQ(history->size(), 6u);
  EXPECT_EQ(history->back().content, json::Value("three"));
}

// An upstream that answers with empty reasoning: the turn goes back
// upstream without a "reasoning_content" member.
TEST(CreateResponse, AChainedAnswerWithoutReasoningCarriesNoReasoningMember) {
  struct Case {
    std::string_view name;
    std::string_view answer;
  };
  const Case cases[] = {
      {"text", R"({"role":"assistant","content":"one","reasoning_content":""})"},
      {"a tool call", R"({"role":"assistant","content":null,"reasoning_content":"",)"
                      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
  };
  for (const Case& c : cases) {
    for (const bool conversation : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (conversation ? ", conversation" : ", previous response"));
      GatewayRig rig;
      rig.upstream.push(FakeReply::json(200, blocking_reply(c.answer)));
      rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"two"})")));
      // Each case runs twice: once chaining on previous_response_id, once through a conversation.
      auto first = rig.post(conversation ? R"({"model":"m","conversation":"conv_r","input":"first"})"
                                         : R"({"model":"m","input":"first"})");
      ASSERT_EQ(first.status, 200u) << first.body;
      const std::string chain = conversation ? R"("conversation":"conv_r")"
                                             : R"("previous_response_id":")" +
                                                   testing::json_of(first.body)["id"].get<std::string>() + "\"";
      // The tool output answers the second case's call; after the text it answers nothing and is dropped.
      auto second = rig.post(R"({"model":"m",)" + chain +
                             R"(,"input":[{"type":"function_call_output","call_id":"call_1","output":"42"},)"
                             R"({"role":"user","content":"second"}]})");
      ASSERT_EQ(second.status, 200u) << second.body;
      const auto requests = rig.upstream.requests();
      ASSERT_EQ(requests.size(), 2u);
      // messages[0] is "first", so messages[1] is the first answer's assistant turn.
      const json::Value assistant = testing::json_of(requests[1].body)["messages"][1];
      ASSERT_EQ(assistant["role"], "assistant");
      EXPECT_FALSE(assistant.contains("reasoning_content")) << requests[1].body;
    }
  }
}

TEST(CreateResponse, ConversationTurnsCarryTheConversationsHistory) {
  GatewayRig rig;
  rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"A"})")));
  rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"B"}}]})"}));
  rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"C"})")));
  const char* turns[] = {
      R"({"model":"m","conversation":"conv_c","instructions":"sys","input":"a"})",
      R"({"model":"m","conversation":{"id":"conv_c"},"stream":true,"input":"b"})",
      R"({"model":"m","conversation":"conv_c","store":false,"input":"c"})",
  };
  for (const char* turn : turns) {
    auto r = rig.post(turn);
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  const auto requests = rig.upstream.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(sent_messages(requests[0]), (Messages{"system:sys", "user:a"}));
  // A string and an object with an id name the same conversation. Each turn's upstream request
  // holds the conversation's history before its own input.
  EXPECT_EQ(sent_messages(requests[1]), (Messages{"user:a", "assistant:A", "user:b"}));
  // The store-false third turn still sends the whole history.
  EXPECT_EQ(sent_messages(requests[2]), (Messages{"user:a", "assistant:A", "user:b", "assistant:B", "user:c"}));
  const auto history = rig.sessions().get_conversation("conv_c");
  ASSERT_TRUE(history.has_value());
  // Three questions and three answers, including the store-false turn.
  EXPECT_EQ(history->size(), 6u);
}

TEST(CreateResponse, AChainOnAReplayedAnswerCarriesItsTurn) {
  GatewayRig rig;
  rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"reasoning_content":"mull"}}]})",
                                    R"({"choices":[{"delta":{"content":"cobalt"}}]})"}));
  rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
  const std::string request = R"({"model":"m","stream":true,"input":"the word?"})";
  auto live = rig.post(request);
  ASSERT_EQ(live.status, 200u) << live.body;
  auto replayed = rig.post(request);
  ASSERT_EQ(replayed.status, 200u) << replayed.body;
  const std::string replayed_id = last_event(replayed.body, "response.completed")["response"]["id"];
  // Only one upstream request so far, because the second answer was replayed from the cache.
  ASSERT_EQ(rig.upstream.requests().size(), 1u);  // the second answer came from the cache

  auto chained = rig.post(R"({"model":"m","previous_response_id":")" + replayed_id + R"(","input":"again?"})");
  ASSERT_EQ(chained.status, 200u) << chained.body;
  const auto requests = rig.upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The chain on the replayed id sends the cached turn: question, answer "cobalt" and its
  // reasoning "mull".
  EXPECT_EQ(sent_messages(requests[1]), (Messages{"user:the word?", "assistant:cobalt", "user:again?"}));
  EXPECT_EQ(testing::json_of(requests[1].body)["messages"][1]["reasoning_content"], "mull");
}

// An upstream that names no tool call: the answer names each call itself,
// and the turn's history names it alike, so the tool's answer in the next
// turn reaches the model after its call.
TEST(CreateResponse, AChainAnswersACallTheUpstreamLeftUnnamed) {
  struct Case {
    std::string_view name;
    std::string_view request;
    // With 2, the same request is posted twice and the second answer is the cache replay.
    int answers;  // the same request answered this many times (a cache replay last)
  };
  const Case cases[] = {
      {"blocking", R"({"model":"m","input":"run it","tools":[{"type":"function","name":"f"}]})", 1},
      {"streamed", R"({"model":"m","stream":true,"input":"run it","tools":[{"type":"function","name":"f"}]})", 1},
      {"replayed", R"({"model":"m","stream":true,"input":"run it","tools":[{"type":"function","name":"f"}]})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig;
    if (c.name == "blocking") {
      // The upstream's tool call carries no id.
      rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"",)"
                                                            R"("tool_calls":[{"type":"function",)"
                                                            R"("function":{"name":"f","arguments":"{}"}}]})")));
    } else {
      rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"type":"function",)"
                                        R"("function":{"name":"f","arguments":"{}"}}]}}]})"}));
    }
    rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"done"})")));
    testing::TestResponse answer;
    // The last post's answer is the one inspected.
    for (int i = 0; i < c.answers; ++i) {
      answer = rig.post(std::string(c.request));
      ASSERT_EQ(answer.status, 200u) << answer.body;
    }
    const json::Value object = c.name == "blocking" ? testing::json_of(answer.body)
                                                    : last_event(answer.body, "response.completed")["response"];
    const json::Value& call = object["output"].back();
    ASSERT_EQ(call["type"], "function_call");
    const std::string call_id = call["call_id"];
    // The gateway filled in a call id the upstream did not give.
    EXPECT_FALSE(call_id.empty());

    auto next = rig.post(R"({"model":"m","previous_response_id":")" + object["id"].get<std::string>() +
                         R"(","input":[{"type":"function_call_output","call_id":")" + call_id +
                         R"(","output":"42"}]})");
    ASSERT_EQ(next.status, 200u) << next.body;
    const auto requests = rig.upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The empty assistant text shows as "[id]", and the tool's answer follows under the same id.
    EXPECT_EQ(sent_messages(requests[1]),
              (Messages{"user:run it", "assistant:[" + call_id + "]", "tool(" + call_id + "):42"}));
  }
}

// A streamed turn whose client leaves before the answer keeps its question:
// the next turn, chained on it or in its conversation, reaches the model
// with it, and the conversation lists it.
TEST(CreateResponse, ATurnCutByItsClientIsContinuedWithItsQuestion) {
  struct Case {
    const char* name;
    std::string request;
    bool chained;  // the next turn names the cut response; else its conversation
    bool stored = true;
  };
  const Case cases[] = {
      {"chained", R"({"model":"m","input":"hi","stream":true})", true},
      {"conversation", R"({"model":"m","input":"hi","stream":true,"conversation":"conv_cut"})", false},
      {"conversation without store", R"({"model":"m","input":"hi","stream":true,"store":false,"conversation":"conv_cut"})",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig;
    // One text chunk, then no [DONE], and the connection hangs, so the stream stays open until the
    // client leaves.
    FakeReply first_only = FakeReply::sse({R"({"choices":[{"index":0,"delta":{"content":"par"}}]})"}, false);
    first_only.end = FakeReply::End::kHang;
    rig.upstream.push(first_only);
    std::string id;
    {
      // A raw connection, so the client can leave mid-stream when it goes out of scope.
      testing::TestConnection stream(rig.server->port());
      stream.send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(c.request.size()) + "\r\n\r\n" + c.request);
      ASSERT_EQ(stream.read_header().status, 200u);
      std::optional<std::string> first_text = stream.read_chunks_until("response.output_text.delta");
      ASSERT_TRUE(first_text.has_value());
      std::string seen = std::move(*first_text);
      const std::string marker = "event: response.created\ndata: ";
      // The response.created event comes first and carries the response id.
      const auto at = seen.find(marker) + marker.size();
      id = testing::json_of(seen.substr(at, seen.find('\n', at) - at))["response"]["id"];
    }  // the client leaves
    // The stream has written down its turn once it stops answering the
    // response (a stored one), or once the conversation has a history.
    ASSERT_TRUE(GatewayRig::wait_until([&] {
      // A stored turn is written once the response leaves live_streams. An unstored one is written
      // once the conversation has a history.
      return c.stored ? !rig.state->live_streams->contains(id) : rig.sessions().get_conversation("conv_cut").has_value();
    })) << id;

    rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    const std::string next = c.chained ? R"({"model":"m","input":"next","previous_response_id":")" + id + R"("})"
                                       : R"({"model":"m","input":"next","conversation":"conv_cut"})";
    auto r = rig.post(next);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto requests = rig.upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The cut answer "par" is not sent. The kept question "hi" comes before the next one.
    EXPECT_EQ(sent_messages(requests[1]), (Messages{"user:hi", "user:next"}));
    if (!c.chained) {
      const auto items = rig.sessions().get_conversation_items("conv_cut");
      // The cut question, then the next question and its answer.
      ASSERT_EQ(items.size(), 3u);  // the question, the next one and its answer
      EXPECT_EQ(items[0]["content"][0]["text"], "hi");
    }
  }
}

// ---- What a turn sends reaches the model once ----

// How a turn continues the one before: on a chain, or in a conversation.
std::string continuing(bool chain, const std::string& previous_id) {
  // The chain form names previous_id, and the conversation form uses conv_t.
  return chain ? R"("previous_response_id":")" + previous_id + "\"" : R"("conversation":"conv_t")";
}

// The first turn of a chain or conversation: "run it", answered with
// "calling" and the call "call_1" (on a connection that is not used
// again); returns its response id.
std::string first_turn(GatewayRig& rig, bool chain) {
  // The first turn's answer closes its connection, so the next upstream request opens a new one,
  // where the "down" reply below can reset it.
  FakeReply answer = FakeReply::json(
      200, blocking_reply(R"({"role":"assistant","content":"calling","tool_calls":[{"id":"call_1",)"
                          R"("type":"function","function":{"name":"f","arguments":"{}"}}]})"));
  answer.headers.emplace_back("Connection", "close");
  rig.upstream.push(std::move(answer));
  auto r = rig.post(std::string(R"({"model":"m","input":"run it","tools":[{"type":"function","name":"f"}])") +
                    (chain ? "" : R"(,"conversation":"conv_t")") + "}");
  EXPECT_EQ(r.status, 200u) << r.body;
  // Gives "" when the body has no id.
  return testing::json_of(r.body).value("id", "");
}

// A turn the upstream failed (an error status, or no upstream to answer)
// is in no history, whatever the conversation lists of it: sent again as
// it was (as the SDKs retry a 5xx by themselves), it reaches the model
// whole, its items that carry ids included.
TEST(CreateResponse, ARetryAfterAFailedTurnReachesTheModelWhole) {
  // Each of these replies resets its connection before sending a head.
  FakeReply down;  // each new connection goes before any answer
  down.send_head = false;
  down.end = FakeReply::End::kReset;
  const std::string question = R"({"type":"message","role":"user","content":"what was the result?")";
  const std::string output = R"({"type":"function_call_output","call_id":"call_1","output":"RESULT-42")";
  struct Items {
    std::string_view name;
    std::string list;
  };
  // Either the question or the tool output carries a client id. A failed turn must not make the
  // retry drop the item with that id as already held.
  const Items item_lists[] = {
      {"a message with an id", output + "}," + question + R"(,"id":"msg_1"})"},
      {"an output with an id", output + R"(,"id":"fco_1"},)" + question + "}"},
  };
  // 16 combinations: upstream down or 500, streamed or blocking, chain or conversation, and which
  // item carries the id.
  for (const bool upstream_down : {false, true}) {
    for (const bool streamed : {false, true}) {
      for (const bool chain : {false, true}) {
        for (const Items& items : item_lists) {
          SCOPED_TRACE(std::string(upstream_down ? "upstream down" : "upstream 500") +
                       (streamed ? ", streamed" : ", blocking") + (chain ? ", chain, " : ", conversation, ") +
                       std::string(items.name));
          GatewayRig rig([](AppState& s) {
            s.retry_wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
          });
          const std::string previous = first_turn(rig, chain);
          // A stream tries four times; a blocking turn once.
          const int attempts = upstream_down && streamed ? 4 : 1;
          for (int i = 0; i < attempts; ++i) rig.upstream.push(upstream_down ? down : FakeReply::json(500, "boom"));
          const std::string turn = R"({"model":"m","stream":)" + std::string(streamed ? "true" : "false") + "," +
                                   continuing(chain, previous) + R"(,"input":[)" + items.list + "]}";
          auto failed = rig.post(turn);
          if (streamed) {
            EXPECT_EQ(last_event(failed.body, "response.failed")["type"], "response.failed") << failed.body;
          } else {
            // Blocking: a dropped connection gives 502, and an upstream 500 gives 500.
            EXPECT_EQ(failed.status, upstream_down ? 502u : 500u) << failed.body;
          }

          if (streamed) {
            rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"42"}}]})"}));
          } else {
            rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"42"})")));
          }
          auto retried = rig.post(turn);
          ASSERT_EQ(retried.status, 200u) << retried.body;
          const auto requests = rig.upstream.requests();
          // The first turn, the failed attempts, then the retry.
          ASSERT_EQ(requests.size(), 1u + attempts + 1u);
          // The retry sends the earlier turn, then both of the failed turn's items, including the
          // one with an id.
          EXPECT_EQ(sent_messages(requests.back()), (Messages{"user:run it", "assistant:calling[call_1]",
                                                               "tool(call_1):RESULT-42", "user:what was the result?"}));
        }
      }
    }
  }
}

// An item sent again under an id the history holds is left out only when
// it is the item held: a client's copy (its parts, status and member
// order its own) goes once; an edited one (a new question under its old
// id, a changed answer) reaches the model. The answer's items, held by
// the history of the answer that made them, likewise.
TEST(CreateResponse, AHeldIdWithNewContentReachesTheModel) {
  struct Case {
    std::string_view name;
    std::string items;  // "<answer>": a copy of the first answer's message item
    Messages want;
  };
  // An exact copy of a held item under its id is left out. An edit under the same id is sent. For
  // the changed answer, the held "4" stays in the history and "five" follows it as a new assistant
  // message.
  const Case cases[] = {
      {"the question copied", R"({"type":"message","status":"completed","role":"user","id":"msg_q",)"
                              R"("content":[{"type":"input_text","text":"2+2?"}]},{"role":"user","content":"3+3?"})",
       {"user:2+2?", "assistant:4", "user:3+3?"}},
      {"the question edited under its id", R"({"id":"msg_q","role":"user","content":"5+5?"})",
       {"user:2+2?", "assistant:4", "user:5+5?"}},
      {"the answer copied", R"(<answer>,{"role":"user","content":"3+3?"})", {"user:2+2?", "assistant:4", "user:3+3?"}},
      {"the answer changed under its id", R"(<changed>,{"role":"user","content":"3+3?"})",
       {"user:2+2?", "assistant:4", "assistant:five", "user:3+3?"}},
      {"the question copied, then edited under its id",
       R"({"id":"msg_q","role":"user","content":"2+2?"},{"id":"msg_q","role":"user","content":"5+5?"})",
       {"user:2+2?", "assistant:4", "user:5+5?"}},
  };
  for (const bool streamed : {false, true}) {
    for (const bool chain : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", blocking") +
                     (chain ? ", chain" : ", conversation"));
        GatewayRig rig;
        if (streamed) {
          rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"4"}}]})"}));
        } else {
          rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"4"})")));
        }
        auto first = rig.post(R"({"model":"m","stream":)" + std::string(streamed ? "true" : "false") +
                              (chain ? "" : R"(,"conversation":"conv_t")") +
                              R"(,"input":[{"id":"msg_q","role":"user","content":"2+2?"}]})");
        ASSERT_EQ(first.status, 200u) << first.body;
        const json::Value object = streamed ? last_event(first.body, "response.completed")["response"]
                                            : testing::json_of(first.body);
        json::Value answer = object["output"][0];
        ASSERT_EQ(answer["type"], "message");
        // A client keeps an empty annotations list on the answer's text, and the item still counts
        // as a copy.
        answer["content"][0]["annotations"] = json::Value::array();  // as a client keeps it
        json::Value changed = answer;
        changed["content"][0]["text"] = "five";
        std::string items = c.items;
        // "<answer>" is eight characters, and "<changed>" below is nine.
        if (auto at = items.find("<answer>"); at != std::string::npos) items.replace(at, 8, json::to_string(answer));
        if (auto at = items.find("<changed>"); at != std::string::npos) items.replace(at, 9, json::to_string(changed));

        rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
        // The second turn continues the first, by chain or conversation.
        auto next = rig.post(R"({"model":"m",)" + continuing(chain, object["id"]) + R"(,"input":[)" + items + "]}");
        ASSERT_EQ(next.status, 200u) << next.body;
        EXPECT_EQ(sent_messages(rig.upstream.requests().back()), c.want);
      }
    }
  }
}

// The model reads the client's items as sent, whether the request is
// stored or not: an exact copy under one id goes once, two different items
// under one id are refused (nothing is dropped unsaid), and a tool output
// without output reaches the upstream as its own JSON, with no id or status
// the gateway gives it for its listing, so that the same request is the
// same upstream text every time.
TEST(CreateResponse, TheModelReadsTheItemsAsSentWhateverStoreSays) {
  for (const bool store : {true, false}) {
    SCOPED_TRACE(store ? "stored" : "not stored");
    GatewayRig rig;
    rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    const std::string head = std::string(R"({"model":"m","store":)") + (store ? "true" : "false") + R"(,"input":[)";

    // Two different items under one id: refused with 400 before anything goes upstream.
    auto r = rig.post(head + R"({"id":"u8","role":"user","content":"gamma"},)"
                             R"({"id":"u8","role":"user","content":"delta"}]})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(testing::json_of(r.body)["error"],
              testing::json_of(R"({"code":"invalid_request_error","param":"input","type":"invalid_request_error",)"
                               R"("message":"Duplicate item found with id u8. Remove duplicate items from your )"
                               R"(input and try again."})"));
    EXPECT_TRUE(rig.upstream.requests().empty());

    // The same question in string and in parts form under u8 counts as one copy, so it is sent
    // once.
    r = rig.post(head + R"({"id":"u8","role":"user","content":"gamma"},{"role":"user","content":"and?"},)"
                        R"({"id":"u8","type":"message","role":"user","content":[{"type":"input_text","text":"gamma"}]}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(sent_messages(rig.upstream.requests().back()), (Messages{"user:gamma", "user:and?"}));
    if (store) {
      // The stored input items list the two distinct items.
      EXPECT_EQ(rig.paged_ids("/v1/responses/" + testing::json_of(r.body)["id"].get<std::string>() + "/input_items", 10,
                              "asc")
                    .size(),
                2u);
    }

    // A tool output with "output": null.
    const std::string with_null_output =
        head + R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
               R"({"type":"function_call_output","call_id":"c1","output":null},{"role":"user","content":"go on"}]})";
    ASSERT_EQ(rig.post(with_null_output).status, 200u);
    ASSERT_EQ(rig.post(with_null_output).status, 200u);
    const auto requests = rig.upstream.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The same request twice produces identical upstream bodies, since no generated id or status
    // enters them.
    EXPECT_EQ(requests[1].body, requests[2].body);
    // With a null output, the tool message's content is the item's own JSON.
    EXPECT_EQ(sent_messages(requests[2]),
              (Messages{"assistant:[c1]", R"(tool(c1):{"call_id":"c1","output":null,"type":"function_call_output"})",
                        "user:go on"}));
  }
  // A conversation's items are taken in alike.
  GatewayRig rig;
  // Creating a conversation with duplicate ids is refused too, naming "items".
  auto r = rig.request("POST", "/v1/conversations",
                       R"({"items":[{"id":"u8","role":"user","content":"gamma"},)"
                       R"({"id":"u8","role":"user","content":"delta"}]})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(testing::json_of(r.body)["error"]["param"], "items");
}

// A call the history dropped (the turn after it answered it not) is in no
// history: sent back later, as a copy of its item with its output, it
// reaches the model with the output.
TEST(CreateResponse, ACallTheHistoryDroppedReachesTheModelWithItsOutput) {
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "chain" : "conversation");
    GatewayRig rig;
    std::string previous = first_turn(rig, chain);
    // The first turn's stored object, whose output holds the call_1 item.
    const json::Value made = rig.sessions().get_response(previous).value_or(json::Value::object());
    rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    // "never mind" answers not the call, so the history leaves call_1 out.
    auto r = rig.post(R"({"model":"m",)" + continuing(chain, previous) + R"(,"input":"never mind"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    previous = testing::json_of(r.body)["id"];
    std::string call_item;
    for (const json::Value& item : made.value("output", json::Value::array())) {
      if (item.value("type", "") == "function_call") call_item = json::to_string(item);
    }
    ASSERT_FALSE(call_item.empty()) << made;
    r = rig.post(R"({"model":"m",)" + continuing(chain, previous) + R"(,"input":[)" + call_item +
                 R"(,{"type":"function_call_output","call_id":"call_1","output":"42"},{"role":"user","content":"now?"}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The dropped call's "calling" text stays, without its call. The copy sent later brings back
    // the call and its output.
    EXPECT_EQ(sent_messages(rig.upstream.requests().back()),
              (Messages{"user:run it", "assistant:calling", "user:never mind", "assistant:ok", "assistant:[call_1]",
                        "tool(call_1):42", "user:now?"}));
  }
}

// The developer and system messages of a turn's input are the
// conversation's own: every later turn of the chain or conversation sends
// them in their place. Only the system message a turn's instructions made
// stays with that turn: the next turn's instructions take its place.
TEST(CreateResponse, InputDeveloperMessagesStayAndEarlierInstructionsAreLeftBehind) {
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "chain" : "conversation");
    GatewayRig rig;
    rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    std::string previous;
    const std::string turns[] = {
        R"("instructions":"rules one","input":[{"role":"developer","content":"be terse"},{"role":"user","content":"hi"}])",
        R"("instructions":"rules two","input":"next")",
        R"("input":[{"role":"system","content":"in French"},{"role":"user","content":"third"}])",
        R"("input":"fourth")",
    };
    for (const std::string& turn : turns) {
      // Conversation mode names conv_t in the first turn, and later turns continue through
      // continuing().
      auto r = rig.post(R"({"model":"m",)" + (previous.empty() ? std::string() : continuing(chain, previous) + ",") +
                        (chain || !previous.empty() ? "" : R"("conversation":"conv_t",)") + turn + "}");
      ASSERT_EQ(r.status, 200u) << r.body;
      previous = testing::json_of(r.body)["id"];
    }
    const auto requests = rig.upstream.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The second turn's own instructions lead. The first turn's input developer message stays in
    // place and is shown as "system".
    EXPECT_EQ(sent_messages(requests[1]), (Messages{"system:rules two", "system:be terse", "user:hi", "assistant:ok",
                                                    "user:next"}));
    // The fourth turn has no instructions. Both input messages, the developer one and the system
    // one, stay where their turns put them.
    EXPECT_EQ(sent_messages(requests[3]),
              (Messages{"system:be terse", "user:hi", "assistant:ok", "user:next", "assistant:ok", "system:in French",
                        "user:third", "assistant:ok", "user:fourth"}));
  }
}

TEST(CreateResponse, AChainFromAResponseWithoutStoredHistoryIsRefused) {
  GatewayRig rig;
  rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
  auto unstored = rig.post(R"({"model":"m","store":false,"input":"kept nowhere"})");
  ASSERT_EQ(unstored.status, 200u);
  auto deleted = rig.post(R"({"model":"m","input":"deleted later"})");
  ASSERT_EQ(deleted.status, 200u);
  const std::string deleted_id = testing::json_of(deleted.body)["id"];
  ASSERT_EQ(rig.request("DELETE", "/v1/responses/" + deleted_id).status, 200u);
  const std::size_t sent_before = rig.upstream.requests().size();

  // An unknown id, an unstored response, a deleted one, and an id holding quotes. The quoted id
  // goes in JSON-escaped and comes back unescaped in the message.
  for (const std::string& id : {std::string("resp_unknown"), testing::json_of(unstored.body)["id"].get<std::string>(),
                                deleted_id, std::string("resp_\"quoted\"")}) {
    SCOPED_TRACE(id);
    const std::string id_json = json::to_string(json::Value(id));
    auto r = rig.post(R"({"model":"m","previous_response_id":)" + id_json + R"(,"input":"next","stream":true})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const json::Value want = {{"error",
                               {{"type", "invalid_request_error"},
                                {"code", "previous_response_not_found"},
                                {"param", "previous_response_id"},
                                {"message", "Previous response with id '" + id + "' not found."}}}};
    EXPECT_EQ(testing::json_of(r.body), want) << r.body;
  }
  // Nothing went upstream and nothing was stored.
  EXPECT_EQ(rig.upstream.requests().size(), sent_before);  // nothing went upstream
  EXPECT_EQ(rig.sessions().sizes().responses, 0u);          // and nothing was stored
}

TEST(CreateResponse, AChainOnAResponseStillBeingAnsweredSaysItIsNotFinished) {
  GatewayRig rig;
  rig.upstream.push(FakeReply::hang());
  auto running = rig.post(R"({"model":"m","input":"hi","background":true})");
  ASSERT_EQ(running.status, 200u) << running.body;
  const std::string running_id = testing::json_of(running.body)["id"];
  ASSERT_TRUE(rig.upstream.wait_for_requests(1));
  ASSERT_TRUE(rig.wait_for_status(running_id, "in_progress"));
  // Objects stored without a turn: only the unfinished ones that something
  // still answers say so (here a live stream's registration); one that
  // nothing answers any more is refused as a finished one.
  for (const char* status : {"queued", "in_progress", "incomplete", "cancelled", "failed"}) {
    // These objects have no turn stored. Whatever their status, nothing is answering them.
    rig.sessions().save_response(std::string("resp_") + status, {{"id", "x"}, {"status", status}});
  }
  rig.sessions().save_response("resp_streamed", {{"id", "x"}, {"status", "in_progress"}});
  // The registration marks resp_streamed as live for as long as it is in scope.
  const LiveStreams::Registration streaming(rig.state->live_streams, "resp_streamed");
  struct Case {
    std::string id;
    std::string message;
  };
  // Only the running job and the registered stream count as "not finished yet". Every other status
  // reads as not found.
  const std::vector<Case> cases = {
      {running_id, "Previous response with id '" + running_id + "' is not finished yet (status: in_progress)."},
      {"resp_streamed", "Previous response with id 'resp_streamed' is not finished yet (status: in_progress)."},
      {"resp_queued", "Previous response with id 'resp_queued' not found."},
      {"resp_in_progress", "Previous response with id 'resp_in_progress' not found."},
      {"resp_incomplete", "Previous response with id 'resp_incomplete' not found."},
      {"resp_cancelled", "Previous response with id 'resp_cancelled' not found."},
      {"resp_failed", "Previous response with id 'resp_failed' not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = rig.post(R"({"model":"m","previous_response_id":")" + c.id + R"(","input":"next"})");
    EXPECT_EQ(r.status, 400u);
    const json::Value want = {{"error",
                               {{"type", "invalid_request_error"},
                                {"code", "previous_response_not_found"},
                                {"param", "previous_response_id"},
                                {"message", c.message}}}};
    EXPECT_EQ(testing::json_of(r.body), want) << r.body;
  }
  EXPECT_EQ(rig.upstream.requests().size(), 1u);  // only the background job's call went upstream
  // The hanging background job is aborted and left cancelled.
  EXPECT_TRUE(rig.state->background_jobs->abort(running_id));
  EXPECT_TRUE(rig.wait_for_status(running_id, "cancelled"));
}

// ---- Items named by reference ----

// The ids of the items a streamed answer completed, in the order of their
// done events.
std::vector<std::string> done_item_ids(const std::string& body) {
  // For each "response.output_item.done" event, the id of its item, in event order.
  std::vector<std::string> ids;
  const std::string marker = "event: response.output_item.done\ndata: ";
  for (std::size_t at = 0; (at = body.find(marker, at)) != std::string::npos; at += marker.size()) {
    const std::size_t start = at + marker.size();
    ids.push_back(testing::json_of(body.substr(start, body.find('\n', start) - start))["item"]["id"]);
  }
  return ids;
}

// The ids of an object's output items, in order.
std::vector<std::string> output_ids(const json::Value& object) {
  std::vector<std::string> ids;
  for (const json::Value& item : object["output"]) ids.push_back(item["id"]);
  return ids;
}

// What an answer announced: its response id and its items' ids.
struct Announced {
  std::string response_id;
  std::vector<std::string> item_ids;
};

constexpr std::string_view kFirstTurn = R"({"model":"m","input":"the word is cobalt"})";

// Reasoning, text and a call_1 call, all answered in one blocking reply.
Announced blocking_answer(GatewayRig& rig) {
  rig.upstream.push(FakeReply::json(
      200, blocking_reply(R"({"role":"assistant","content":"cobalt","reasoning_content":"why",)"
                          R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]})")));
  const json::Value body = testing::json_of(rig.post(kFirstTurn).body);
  return {body["id"], output_ids(body)};
}

FakeReply streamed_reply() {
  return FakeReply::sse({R"({"choices":[{"delta":{"reasoning_content":"why"}}]})",
                         R"({"choices":[{"delta":{"content":"cobalt"}}]})",
                         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
                         R"("type":"function","function":{"name":"f","arguments":"{}"}}]}}]})"});
}

Announced streamed_answer(GatewayRig& rig) {
  rig.upstream.push(streamed_reply());
  const std::string stream = R"({"model":"m","stream":true,"input":"the word is cobalt"})";
  const std::string body = rig.post(stream).body;
  return {last_event(body, "response.completed")["response"]["id"], done_item_ids(body)};
}

// The first stream uses the upstream reply. The same request then comes from the cache.
Announced replayed_answer(GatewayRig& rig) {
  (void)streamed_answer(rig);
  const std::string body = rig.post(R"({"model":"m","stream":true,"input":"the word is cobalt"})").body;
  EXPECT_EQ(rig.upstream.requests().size(), 1u);  // from the cache
  return {last_event(body, "response.completed")["response"]["id"], done_item_ids(body)};
}

// An image request answered by the vision upstream with "cobalt".
Announced described_image(GatewayRig& rig) {
  rig.state->vision_upstream_url = rig.vision.url();
  rig.vision.push(FakeReply::json(200, R"({"content":"cobalt"})"));
  const std::string body =
      rig.post(R"({"model":"m","stream":true,"input":)" + std::string(testing::kImageInput) + "}").body;
  return {last_event(body, "response.completed")["response"]["id"], done_item_ids(body)};
}

// Every kind of answer announces its items under the ids its stored object
// holds, and a later request finds them there by reference: the upstream
// receives them as the turn they were, never as the user's words.
TEST(CreateResponse, ItemsAnAnswerAnnouncedAreFoundByReference) {
  struct Case {
    const char* name;
    Announced (*answer)(GatewayRig&);
    bool answers_the_call;  // the second turn sends the tool's output for the answer's call
  };
  const Case cases[] = {
      {"blocking", blocking_answer, true},
      {"live stream", streamed_answer, true},
      // The replayed answer's call has an id of its own: the first answer
      // holds "call_1".
      {"cache replay", replayed_answer, true},
      {"image description", described_image, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vision endpoint is set for every case, but only the image case uses it.
    GatewayRig rig([](AppState& s) { s.vision_endpoint = "v1/coding_plan/vlm"; });
    const Announced first = c.answer(rig);
    ASSERT_FALSE(first.item_ids.empty());
    auto stored = rig.get("/v1/responses/" + first.response_id);
    ASSERT_EQ(stored.status, 200u) << stored.body;
    EXPECT_EQ(output_ids(testing::json_of(stored.body)), first.item_ids);

    std::string items = R"({"role":"user","content":"the word is cobalt"})";
    // Every announced item is named by reference after the user's words.
    for (const std::string& id : first.item_ids) items += R"(,{"type":"item_reference","id":")" + id + R"("})";
    Messages want = {"user:the word is cobalt", "assistant:cobalt"};
    if (c.answers_the_call) {
      const std::string& call_item = first.item_ids.back();
      ASSERT_TRUE(call_item.starts_with("fc_")) << call_item;
      // A function call's item id is "fc_" followed by its call id, so the call id starts at index
      // 3.
      const std::string call_id = call_item.substr(3);
      if (std::string_view(c.name) == "cache replay") EXPECT_NE(call_id, "call_1");
      else EXPECT_EQ(call_id, "call_1");
      items += R"(,{"type":"function_call_output","call_id":")" + call_id + R"(","output":"42"})";
      // The answer's text and its call are one assistant turn.
      want.back() += "[" + call_id + "]";
      want.push_back("tool(" + call_id + "):42");
    }
    rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"cobalt"})")));
    auto second = rig.post(R"({"model":"m","input":[)" + items + "]}");
    ASSERT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(sent_messages(rig.upstream.requests().back()), want);
    // Stored with the response, the named items are the items themselves.
    auto listed = rig.get("/v1/responses/" + testing::json_of(second.body)["id"].get<std::string>() + "/input_items?order=asc");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    // data[0] is the user's message, and data[1] is the first referenced item, stored under its
    // own id.
    EXPECT_EQ(testing::json_of(listed.body)["data"][1]["id"], first.item_ids[0]);
  }
}

TEST(CreateResponse, AnItemNamedByReferenceThatNothingHoldsIsRefused) {
  GatewayRig rig;
  (void)blocking_answer(rig);
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    auto r = rig.post(std::string(R"({"model":"m","stream":)") + (streamed ? "true" : "false") +
                      R"(,"input":[{"role":"user","content":"x"},{"type":"item_reference","id":"msg_gone"}]})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(testing::json_of(r.body), testing::json_of(R"({"error":{"code":"invalid_request_error",)"
                                                         R"("message":"Item with id 'msg_gone' not found.",)"
                                                         R"("param":"input","type":"invalid_request_error"}})"));
  }
  // The only upstream request is the first answer's.
  EXPECT_EQ(rig.upstream.requests().size(), 1u);  // the first answer's only
  // Only the first answer is stored.
  EXPECT_EQ(rig.sessions().sizes().responses, 1u);
}

// An upstream that gives every tool call the same id (`call_id`: "call_0",
// or "" for none at all): a command per chat, reasoned about as
// "R-<command>", blocking or streamed as asked; a turn that answers a call
// gets text.
FakeReply reused_call_id_answer(const testing::RecordedRequest& request, const std::string& call_id) {
  // Chooses streamed or blocking from the request body's text, and answers any request that
  // carries a tool message with plain text.
  const bool streamed = request.body.find(R"("stream":true)") != std::string::npos;
  if (request.body.find(R"("role":"tool")") != std::string::npos) {
    return FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"done"})"));
  }
  // The chat's command comes from whether the input names "chat alpha".
  const std::string command = request.body.find("chat alpha") != std::string::npos ? "alpha" : "bravo";
  const std::string call = R"({"index":0,"id":")" + call_id + R"(","type":"function","function":{"name":"shell",)" +
                           R"("arguments":"{\"command\":\")" + command + R"(\"}"}})";
  if (streamed) {
    return FakeReply::sse({R"({"choices":[{"delta":{"reasoning_content":"R-)" + command + R"("}}]})",
                           R"({"choices":[{"delta":{"tool_calls":[)" + call + "]}}]}"});
  }
  return FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":null,"reasoning_content":"R-)" +
                                             command + R"(","tool_calls":[)" + call + "]}"));
}

// The arguments and ids of the tool call an upstream request carried, and
// the id its tool answer names.
struct SentCall {
  std::string arguments;
  std::string call_id;
  std::string answered_id;
};

// Takes the first call of the last message that has tool_calls, and the id named by the last tool
// message.
SentCall sent_call(const testing::RecordedRequest& request) {
  SentCall out;
  const json::Value body = testing::json_of(request.body);
  for (const json::Value& m : body["messages"]) {
    if (m.contains("tool_calls")) {
      out.arguments = m["tool_calls"][0]["function"]["arguments"];
      out.call_id = m["tool_calls"][0]["id"];
    }
    if (m.value("role", "") == "tool") out.answered_id = m["tool_call_id"];
  }
  return out;
}

// Upstreams that reuse one call id, or send an empty one: every chat's call
// gets an id no other stored answer holds, the same in the announced item,
// the stored object and the history, so that each chat's reference (and
// its tool answer) reaches the upstream as that chat's own call.
TEST(CreateResponse, ReusedOrEmptyCallIdsStayWithTheirChat) {
  enum class Mode { kBlocking, kStreamed, kReplayed };
  for (const std::string upstream_id : {"call_0", ""}) {
    for (const Mode mode : {Mode::kBlocking, Mode::kStreamed, Mode::kReplayed}) {
      SCOPED_TRACE("upstream id \"" + upstream_id + "\", mode " + std::to_string(static_cast<int>(mode)));
      GatewayRig rig;
      // Every upstream request is answered by the same call id, "call_0" or "".
      rig.upstream.set_handler([&](const testing::RecordedRequest& r) { return reused_call_id_answer(r, upstream_id); });
      // One chat's answer: its function call item, as announced and as stored.
      auto answer = [&](std::string_view chat) -> json::Value {
        const std::string input = R"("input":"chat )" + std::string(chat) + R"(")";
        if (mode == Mode::kBlocking) {
          auto r = rig.post(R"({"model":"m",)" + input + "}");
          EXPECT_EQ(r.status, 200u) << r.body;
          return testing::json_of(r.body)["output"].back();
        }
        const std::string request = R"({"model":"m","stream":true,)" + input + "}";
        // Replayed: the chat's answer is the cache's copy of a first one.
        if (mode == Mode::kReplayed) (void)rig.post(request);
        const std::string body = rig.post(request).body;
        const json::Value done = last_event(body, "response.completed")["response"];
        const auto announced = done_item_ids(body);
        // The announced items match the completed object's, and the stored object equals it.
        EXPECT_EQ(announced, output_ids(done));
        EXPECT_EQ(testing::json_of(rig.get("/v1/responses/" + done["id"].get<std::string>()).body), done);
        return done["output"].back();
      };
      const json::Value alpha = answer("alpha");
      const json::Value bravo = answer("bravo");
      ASSERT_EQ(alpha["type"], "function_call");
      ASSERT_EQ(bravo["type"], "function_call");
      EXPECT_NE(alpha["id"], bravo["id"]);
      EXPECT_NE(alpha["call_id"], "");
      EXPECT_NE(bravo["call_id"], "");
      for (const json::Value& item : {alpha, bravo}) {
        // Each item's id is "fc_" followed by its call id.
        EXPECT_EQ(item["id"], "fc_" + item["call_id"].get<std::string>());
      }
      // A replay gets its own call id, and an empty upstream id has nothing to keep.
      if (mode != Mode::kReplayed && !upstream_id.empty()) {
        EXPECT_EQ(alpha["call_id"], upstream_id);  // the first answer keeps it
      }

      // Each chat sends its call back by reference with the tool's answer.
      for (const json::Value* item : {&alpha, &bravo}) {
        const std::string call_id = (*item)["call_id"];
        auto r = rig.post(R"({"model":"m","input":[{"role":"user","content":"go on"},)"
                          R"({"type":"item_reference","id":")" + (*item)["id"].get<std::string>() + R"("},)"
                          R"({"type":"function_call_output","call_id":")" + call_id + R"(","output":"ok"}]})");
        ASSERT_EQ(r.status, 200u) << r.body;
        const SentCall sent = sent_call(rig.upstream.requests().back());
        // The reference resolves to that chat's own call, with its arguments and its id, and the
        // tool answer names the same id.
        EXPECT_EQ(sent.arguments, (*item)["arguments"]);
        EXPECT_EQ(sent.call_id, call_id);
        EXPECT_EQ(sent.answered_id, call_id);
      }
      EXPECT_EQ(alpha["arguments"], R"({"command":"alpha"})");
      EXPECT_EQ(bravo["arguments"], R"({"command":"bravo"})");
    }
  }
}

// One chat's answer under an upstream that names every call "call_0": its
// function call item, blocking or streamed, stored or not.
json::Value chat_call(GatewayRig& rig, std::string_view chat, bool streamed, bool store) {
  const std::string body = std::string(R"({"model":"m","input":"chat )") + std::string(chat) + R"(","store":)" +
                           (store ? "true" : "false") + R"(,"stream":)" + (streamed ? "true" : "false") + "}";
  const auto r = rig.post(body);
  EXPECT_EQ(r.status, 200u) << r.body;
  const json::Value object = streamed ? last_event(r.body, "response.completed")["response"] : testing::json_of(r.body);
  return object["output"].back();
}

// An answer, stored or not, whose upstream repeats a call id another answer
// was given gets an id of its own: each chat's remembered reasoning stays
// its own, and a chat that sends its call back whole (as a coding agent
// does without `store`) reaches the upstream with its own reasoning.
TEST(CreateResponse, AnUnstoredAnswerNeverTakesAnotherChatsCallOrReasoning) {
  for (const bool streamed : {false, true}) {
    for (const bool alpha_stored : {true, false}) {
      SCOPED_TRACE(std::string(streamed ? "streamed" : "blocking") + (alpha_stored ? ", alpha stored" : ", alpha unstored"));
      GatewayRig rig;
      rig.upstream.set_handler([](const testing::RecordedRequest& r) { return reused_call_id_answer(r, "call_0"); });
      const json::Value alpha = chat_call(rig, "alpha", streamed, alpha_stored);
      const json::Value bravo = chat_call(rig, "bravo", streamed, false);
      ASSERT_EQ(alpha["type"], "function_call");
      ASSERT_EQ(bravo["type"], "function_call");
      EXPECT_EQ(alpha["call_id"], "call_0");
      // Bravo's repeat of "call_0" gets a new id even when alpha's answer was not stored.
      EXPECT_NE(bravo["call_id"], "call_0");
      EXPECT_EQ(rig.sessions().get_reasoning("call_0"), "R-alpha");
      // Each chat's reasoning stays under its own call id.
      EXPECT_EQ(rig.sessions().get_reasoning(bravo["call_id"]), "R-bravo");

      // Alpha goes on without `store`: its call back whole, with the output.
      json::Value call = alpha;
      // The call is sent back without its status.
      call.erase("status");
      auto r = rig.post(R"({"model":"m","store":false,"input":[{"role":"user","content":"chat alpha"},)" +
                        json::to_string(call) +
                        R"(,{"type":"function_call_output","call_id":"call_0","output":"ok"}]})");
      ASSERT_EQ(r.status, 200u) << r.body;
      const json::Value sent = testing::json_of(rig.upstream.requests().back().body);
      EXPECT_EQ(testing::chat_lines(sent), (Messages{"user:chat alpha", "assistant:[call_0]", "tool(call_0):ok"}));
      // The call sent back whole finds alpha's own reasoning.
      EXPECT_EQ(sent["messages"][1]["reasoning_content"], "R-alpha");
    }
  }
}

// An id once given stays with its item: when the answer that held it is
// gone, a later answer whose upstream says the same id gets one of its
// own, and a reference to the gone item is refused.
TEST(CreateResponse, ACallIdIsNotGivenAgainOnceItsAnswerIsGone) {
  for (const std::string_view gone : {"deleted", "evicted"}) {
    SCOPED_TRACE(gone);
    GatewayRig rig;
    rig.upstream.set_handler([](const testing::RecordedRequest& r) { return reused_call_id_answer(r, "call_0"); });
    auto first = rig.post(R"({"model":"m","input":"chat alpha"})");
    ASSERT_EQ(first.status, 200u) << first.body;
    const json::Value alpha = testing::json_of(first.body)["output"].back();
    ASSERT_EQ(alpha["id"], "fc_call_0");
    if (gone == "deleted") {
      ASSERT_EQ(rig.request("DELETE", "/v1/responses/" + testing::json_of(first.body)["id"].get<std::string>()).status,
                200u);
    } else {
      // kResponseCap new responses push alpha's answer out of the store.
      for (std::size_t i = 0; i < SessionStore::kResponseCap; ++i) {
        rig.sessions().save_response("resp_filler_" + std::to_string(i), json::Value::object());
      }
    }
    // The gone answer's item can no longer be found.
    ASSERT_FALSE(rig.sessions().find_output_item("fc_call_0").has_value());

    auto second = rig.post(R"({"model":"m","input":"chat bravo"})");
    ASSERT_EQ(second.status, 200u) << second.body;
    const json::Value bravo = testing::json_of(second.body)["output"].back();
    EXPECT_NE(bravo["call_id"], "call_0");
    // Bravo gets a new id, and the reasoning under call_0 stays alpha's.
    EXPECT_EQ(rig.sessions().get_reasoning("call_0"), "R-alpha");

    auto stale = rig.post(R"({"model":"m","input":[{"role":"user","content":"go on"},)"
                          R"({"type":"item_reference","id":"fc_call_0"}]})");
    EXPECT_EQ(stale.status, 400u) << stale.body;
    EXPECT_EQ(testing::json_of(stale.body)["error"]["message"], "Item with id 'fc_call_0' not found.");
  }
}

// An upstream that answers two function calls, reasoned about as "R-two",
// blocking or streamed as asked; a turn that answers a call gets text.
FakeReply two_calls_answer(const testing::RecordedRequest& request) {
  if (request.body.find(R"("role":"tool")") != std::string::npos) {
    return FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"done"})"));
  }
  const std::string calls =
      R"([{"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"index":1,"id":"call_b","type":"function","function":{"name":"f","arguments":"{}"}}])";
  // Picks streamed or blocking from the body text. Both forms carry "R-two" and the calls call_a
  // and call_b.
  if (request.body.find(R"("stream":true)") != std::string::npos) {
    return FakeReply::sse({R"({"choices":[{"delta":{"reasoning_content":"R-two"}}]})",
                           R"({"choices":[{"delta":{"tool_calls":)" + calls + "}}]}"});
  }
  return FakeReply::json(
      200, blocking_reply(R"({"role":"assistant","content":null,"reasoning_content":"R-two","tool_calls":)" + calls + "}"));
}

// A call the limit on tool calls cut from the answer is in none of what the
// answer leaves behind: not in the history, nor among the conversation's
// items, nor under remembered reasoning. The client answers the one call it
// saw, and the upstream receives that call with its answer. In every
// runner: blocking, streamed, replayed from the cache and in the background.
TEST(CreateResponse, CallsCutByTheToolLimitLeaveNoTrace) {
  enum class Mode { kBlocking, kStreamed, kReplayed, kBackground };
  for (const Mode mode : {Mode::kBlocking, Mode::kStreamed, Mode::kReplayed, Mode::kBackground}) {
    SCOPED_TRACE(static_cast<int>(mode));
    GatewayRig rig;
    rig.upstream.set_handler(two_calls_answer);
    // Only the blocking and streamed modes use a conversation. Replay and background modes use
    // none.
    const bool conversation = mode == Mode::kBlocking || mode == Mode::kStreamed;
    std::string request = R"({"model":"m","max_tool_calls":1,"input":"two please")";
    if (conversation) request += R"(,"conversation":"conv_cut")";
    if (mode == Mode::kBackground) request += R"(,"background":true)";
    if (mode == Mode::kStreamed || mode == Mode::kReplayed) request += R"(,"stream":true)";
    request += "}";
    if (mode == Mode::kReplayed) {
      ASSERT_EQ(rig.post(request).status, 200u);  // the live answer, cached
    }
    auto r = rig.post(request);
    ASSERT_EQ(r.status, 200u) << r.body;
    // A cut answer ends "incomplete": streams end with response.incomplete, and the others return
    // the object.
    json::Value object = mode == Mode::kStreamed || mode == Mode::kReplayed
                             ? last_event(r.body, "response.incomplete")["response"]
                             : testing::json_of(r.body);
    const std::string id = object["id"];
    if (mode == Mode::kBackground) {
      ASSERT_TRUE(rig.wait_for_status(id, "incomplete"));
      object = *rig.sessions().get_response(id);
    }
    EXPECT_EQ(object["status"], "incomplete");
    std::vector<std::string> calls;
    for (const json::Value& item : object["output"]) {
      if (item["type"] == "function_call") calls.push_back(item["call_id"]);
    }
    ASSERT_EQ(calls.size(), 1u) << object;
    // A replay gives the kept call its own id.
    const std::string kept = calls[0];  // call_a, or the replay's own id for it
    const std::string cut = "call_b";
    // One upstream request in all modes. A replay is served from the cache.
    EXPECT_EQ(rig.upstream.requests().size(), 1u);

    EXPECT_EQ(rig.sessions().get_reasoning(kept), "R-two");
    // The cut call_b has no reasoning remembered.
    EXPECT_FALSE(rig.sessions().get_reasoning(cut).has_value());
    const auto history = rig.sessions().get_history(id);
    ASSERT_TRUE(history.has_value());
    ASSERT_TRUE(history->back().tool_calls.has_value());
    // The history's last answer holds only the kept call.
    EXPECT_EQ(history->back().tool_calls->size(), 1u);
    if (conversation) {
      std::size_t listed = 0;
      for (const json::Value& item : rig.sessions().get_conversation_items("conv_cut")) {
        listed += item.value("type", "") == "function_call";
      }
      EXPECT_EQ(listed, 1u);
      EXPECT_EQ(rig.sessions().get_conversation("conv_cut")->back().tool_calls->size(), 1u);
    }

    // The client answers the call it saw.
    auto next = rig.post(R"({"model":"m","previous_response_id":")" + id +
                         R"(","input":[{"type":"function_call_output","call_id":")" + kept + R"(","output":"42"}]})");
    ASSERT_EQ(next.status, 200u) << next.body;
    EXPECT_EQ(sent_messages(rig.upstream.requests().back()),
              (Messages{"user:two please", "assistant:[" + kept + "]", "tool(" + kept + "):42"}));
  }
}

TEST(CreateResponse, ToolSecretsStayOutOfTheLog) {
  GatewayRig rig;
  rig.upstream.set_default(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
  testing_support::LogCapture capture("morlith=debug");
  auto r = rig.post(R"({"model":"m","input":"hi","tools":[{"type":"mcp","server_label":"gh",)"
                    R"("authorization":"Bearer gh-secret-token","headers":{"X-Api-Key":"hdr-secret"}}]})");
  ASSERT_EQ(r.status, 200u);
  // The authorization value is logged as "[redacted]".
  EXPECT_TRUE(capture.contains("raw tools received: [{\"authorization\":\"[redacted]\""));
  EXPECT_FALSE(capture.contains("gh-secret-token"));
  EXPECT_FALSE(capture.contains("hdr-secret"));
}

// ---- Vision routing ----

TEST(CreateResponse, NewImageGoesToTheVisionUpstream) {
  GatewayRig rig([](AppState& s) {
    s.model_map = {{"gpt-x", "deep-up"}};
    s.vision_api_key = "sk-vision";
    s.vision_model = "vision-1";
    s.vision_endpoint = "chat/completions";
  });
  // Points the vision client at the rig's fake vision upstream, at its "/v1" path.
  rig.state->vision_upstream_url = rig.vision.url("/v1");
  rig.vision.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"a cat"})")));
  auto r = rig.post(std::string(R"({"model":"gpt-x","input":)") + std::string(kImageInput) + "}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(testing::json_of(r.body)["model"], "deep-up");
  // An image in the newest input goes to the vision upstream only.
  EXPECT_TRUE(rig.upstream.requests().empty());
  const auto requests = rig.vision.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // The vision request uses the vision key and model, not the main ones.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-vision");
  EXPECT_EQ(testing::json_of(requests[0].body)["model"], "vision-1");
  // The image's data URL from kImageInput reaches the vision upstream.
  EXPECT_NE(requests[0].body.find("data:image/png;base64,iVBORw0KGgo="), std::string::npos);
}

TEST(CreateResponse, ImagesAreCutWhenNotRouted) {
  struct Case {
    std::string_view name;
    std::string model;
    std::string input;
  };
  const Case cases[] = {
      {"review model", "gpt-auto-review", std::string(kImageInput)},
      {"older image", "gpt-x",
       std::string(kImageInput).substr(0, kImageInput.size() - 1) + R"(,{"role":"user","content":"and text"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig([](AppState& s) {
      s.vision_model = "vision-1";
      s.vision_endpoint = "chat/completions";
    });
    rig.state->vision_upstream_url = rig.vision.url("/v1");
    rig.upstream.push(FakeReply::json(200, blocking_reply(R"({"role":"assistant","content":"ok"})")));
    auto r = rig.post(R"({"model":")" + c.model + R"(","input":)" + c.input + "}");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(rig.vision.requests().empty());
    const auto requests = rig.upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The image is dropped from what goes upstream, while the text "what is this" stays.
    EXPECT_EQ(requests[0].body.find("data:image"), std::string::npos) << requests[0].body;
    EXPECT_NE(requests[0].body.find("what is this"), std::string::npos);
  }
}

}  // namespace
}  // namespace morlith::handlers
