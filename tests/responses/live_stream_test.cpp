/*
 * Drives the stream translator from a scripted upstream chat-completions stream to Responses
 * events. It checks the events, the retry policy, and what the session store and request cache
 * hold afterwards. ScriptedUpstream hands out one scripted Answer per send, in order, and records
 * each body, url and key. It attaches a ScriptedReader of chunks only for a 2xx status without a
 * connection error. Fixture builds Services from its own members with a retry wait that only
 * records each pause, so retries take no time. Each test takes inputs from the fixture, makes a
 * source with make_stream_source and drains it with pull_all.
 */
#include "responses/live_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

#include "json/reader.hpp"
#include "responses/event_pull.hpp"
#include "json/writer.hpp"
#include "support/log_capture.hpp"
#include "support/stream_lifecycle.hpp"
#include "metrics/metrics.hpp"
#include "token_anomaly/token_tracker.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

// One scripted upstream answer.
struct Answer {
  // When set, send reports a connect error with this message and gives no reader.
  std::optional<std::string> connection_error{};
  unsigned status = 200;
  std::string error_body{};
  // The chunks the reader yields in order; they are used only when the status is 2xx.
  std::vector<ChatEventReader::Item> events{};
};

class ScriptedReader : public ChatEventReader {
 public:
  // The items are moved into a deque so next() can take them from the front.
  explicit ScriptedReader(std::vector<Item> items) : items_(items.begin(), items.end()) {}
  asio::awaitable<Item> next() override {
    // Once the script runs out, every further call yields End.
    if (items_.empty()) co_return End{};
    Item item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<Item> items_;
};

class ScriptedUpstream : public ChatUpstream {
 public:
  explicit ScriptedUpstream(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}
  // Each call consumes the next Answer in order, so a test scripts one answer for every send it
  // expects.
  asio::awaitable<ChatAttempt> send(const std::string& url, const std::string& api_key, std::string body) override {
    bodies.push_back(std::move(body));
    urls.push_back(url);
    keys.push_back(api_key);
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    ChatAttempt attempt;
    if (a.connection_error) {
      // A scripted connection error always has kind kConnect, whatever its message says.
      attempt.send_error = upstream::Error{.kind = upstream::Error::Kind::kConnect, .message = *a.connection_error,
                                           .detail = {}};
    }
    attempt.status = a.status;
    attempt.error_body = a.error_body;
    // A reader is attached only for a 2xx status without a connection error. Otherwise the status
    // and error_body alone describe the attempt.
    if (a.status >= 200 && a.status < 300 && !a.connection_error) {
      attempt.events = std::make_unique<ScriptedReader>(std::move(a.events));
    }
    co_return attempt;
  }

  // One entry per attempt, in send order, for the tests to inspect.
  std::vector<std::string> bodies, urls, keys;

 private:
  std::deque<Answer> answers_;
};

std::string data(std::string_view json_text) { return std::string(json_text); }

// A retry wait that only notes the pause.
asio::awaitable<void> note_pause(std::vector<long>* pauses, std::chrono::milliseconds pause) {
  // Records the pause in milliseconds and returns at once, so a retry never sleeps.
  pauses->push_back(static_cast<long>(pause.count()));
  co_return;
}

struct Fixture {
  SessionStore store;
  std::shared_ptr<RequestCache> cache = std::make_shared<RequestCache>();
  std::shared_ptr<Metrics> metrics = *Metrics::create();
  std::shared_ptr<TokenTracker> tracker = std::make_shared<TokenTracker>(100, 100000, 10.0, 60, 1000000000u);
  std::shared_ptr<std::vector<long>> retry_pauses = std::make_shared<std::vector<long>>();

  // The default context is a streaming request to up-model with thinking enabled and high
  // reasoning effort, and one user message. It uses response id resp_x, client model client-model
  // and one input item. Temperature is echoed as 0.5, and cache key 42 is the one tests later look
  // up.
  Context inputs() {
    Context in;
    in.chat.model = "up-model";
    in.chat.stream = true;
    in.chat.reasoning_effort = "high";
    in.chat.thinking = json::Value{{"type", "enabled"}};
    in.chat.messages = {ChatMessage{.role = "user", .content = "hi"}};
    in.response_id = "resp_x";
    in.model = "client-model";
    in.route.url = "http://127.0.0.1:1/v1/chat/completions";
    in.route.api_key = std::make_shared<const std::string>("sk");
    in.input_items =
        std::make_shared<const InputItems>(std::vector<json::Value>{json::Value{{"type", "message"}}});
    in.echo.temperature = 0.5;
    in.cache_key = 42;
    return in;
  }

  std::shared_ptr<const Services> services() {
    auto s = std::make_shared<Services>();
    s->session_store = std::make_shared<SessionStore>(store);
    s->request_cache = cache;
    s->metrics = metrics;
    s->token_tracker = tracker;
    s->executor = std::make_shared<LocalExecutorConfig>();
    // The pause list is captured by shared pointer, so the wait kept in Services keeps it alive
    // while the test reads it through the fixture.
    s->retry_wait = [pauses = retry_pauses](std::chrono::milliseconds pause) {
      return note_pause(pauses.get(), pause);
    };
    return s;
  }
};

TEST(TranslateStream, NormalAnswerWithReasoningTextToolsAndUsage) {
  Fixture f;
  // The script interleaves reasoning, text and a late reasoning delta with two tool calls at
  // upstream indexes 3 and 7. Then come a usage-only chunk, the [DONE] marker, and one more chunk
  // that must be ignored.
  auto upstream = std::make_shared<ScriptedUpstream>(std::vector<Answer>{{.events = {
      data(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})"),
      data(R"({"choices":[{"delta":{"content":"Hello"}}]})"),
      data(R"({"choices":[{"delta":{"reasoning_content":" again"}}]})"),  // after the item closed
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"call_a","function":{"name":"apply_patch","arguments":"{\"p\":1}"}}]}}]})"),
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":7,"function":{"name":"lookup","arguments":""}}]}}]})"),
      data(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
           R"("prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":6},)"
           R"("completion_tokens_details":{"reasoning_tokens":2}}})"),
      data("[DONE]"),
      data("ignored after the marker"),
  }}});
  auto in = f.inputs();
  in.echo.conversation_id = "conv_1";
  // The conversation already holds one item before the stream runs.
  f.store.save_conversation_items("conv_1", {json::Value("A")});
  auto events = pull_all(make_stream_source(f.services(), std::move(in), upstream));

  const std::vector<std::string> want = {
      "response.created",
      "response.output_item.added",             // reasoning, index 0
      "response.reasoning_summary_part.added",
      "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done",   // reasoning closed when the text begins
      "response.reasoning_summary_part.done",
      "response.output_item.done",
      "response.output_item.added",             // message, index 1
      "response.content_part.added",
      "response.output_text.delta",
      "response.output_text.done",              // message closed at the end
      "response.content_part.done",
      "response.output_item.done",
      "response.output_item.added",             // call_a, index 2
      "response.function_call_arguments.delta",
      "response.function_call_arguments.done",
      "response.output_item.done",
      "response.output_item.added",             // second call, index 3
      "response.output_item.done",              // no delta: empty arguments
      "response.completed",
  };
  // The indexes used below follow this list: 4 is the reasoning text done, 6 its item done, and 10
  // the output text done. 13 is the first call's added event and 15 its arguments done. 17 is the
  // second call's added event.
  ASSERT_EQ(names(events), want);
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  // The whole object in progress, as it was stored when the stream opened.
  const json::Value& created = events[0].data["response"];
  EXPECT_EQ(created["model"], "client-model");
  EXPECT_EQ(json::to_string(created["output"]), "[]");
  EXPECT_TRUE(created["usage"].is_null());
  EXPECT_TRUE(created["completed_at"].is_null());
  EXPECT_EQ(created["temperature"], 0.5);
  EXPECT_EQ(events[4].data["text"], "think");
  EXPECT_EQ(events[10].data["text"], "Hello");
  EXPECT_EQ(events[13].data["output_index"], 2);
  // The first call is shown as exec_command, and its item id is fc_ followed by the upstream call
  // id.
  EXPECT_EQ(events[13].data["item"]["name"], "exec_command");
  EXPECT_EQ(events[13].data["item"]["id"], "fc_call_a");
  EXPECT_EQ(events[15].data["arguments"], R"({"p":1})");
  EXPECT_EQ(events[15].data["name"], "exec_command");  // the name the item shows
  EXPECT_EQ(events[17].data["output_index"], 3);
  // The call without an upstream id is named resp_x_3 after its place among the output items, not
  // after its upstream index 7.
  EXPECT_EQ(events[17].data["item"]["call_id"], "resp_x_3");
  EXPECT_EQ(events[17].data["item"]["id"], "fc_resp_x_3");

  const json::Value& done = events.back().data["response"];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["object"], "response");
  EXPECT_EQ(done["temperature"], 0.5);
  // Prompt counts become input_tokens and completion counts output_tokens, and both detail objects
  // are carried over.
  EXPECT_EQ(json::to_string(done["usage"]),
            R"({"input_tokens":10,"input_tokens_details":{"cache_write_tokens":6,"cached_tokens":4},"output_tokens":5,)"
            R"("output_tokens_details":{"reasoning_tokens":2},"total_tokens":15})");
  ASSERT_EQ(done["output"].size(), 4u);
  // Every item reads the same in its done event and in the final output.
  const std::size_t done_events[] = {6, 12, 16, 18};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(json::to_string(events[done_events[i]].data["item"]), json::to_string(done["output"][i]));
  }
  EXPECT_EQ(json::to_string(done["output"][0]["summary"]), R"([{"text":"think","type":"summary_text"}])");
  EXPECT_EQ(json::to_string(done["output"][0]["content"]), R"([{"text":"think","type":"reasoning_text"}])");
  EXPECT_EQ(json::to_string(done["output"][1]["content"]),
            R"([{"annotations":[],"logprobs":[],"text":"Hello","type":"output_text"}])");

  // Stored outcome: the object of the last event.
  EXPECT_EQ(f.store.get_response("resp_x"), done);
  EXPECT_EQ(f.store.get_input_items("resp_x")->size(), 1u);
  auto history = f.store.get_history("resp_x");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2u);
  // The history keeps the call as the upstream sent it, with the apply_patch name and original id,
  // while the events show exec_command.
  EXPECT_EQ(json::to_string(history->back().tool_calls->at(0)),
            R"({"function":{"arguments":"{\"p\":1}","name":"apply_patch"},"id":"call_a","type":"function"})");
  // A call the upstream left unnamed is named in the history as the stream
  // announced it.
  EXPECT_EQ(history->back().tool_calls->at(1)["id"], done["output"][3]["call_id"]);
  EXPECT_EQ(done["output"][3]["call_id"], "resp_x_3");
  // Reasoning that came after its item closed is remembered all the same.
  EXPECT_EQ(history->back().reasoning_content, "think again");
  // The reasoning is stored under each call id of the answer, including the one minted for the
  // unnamed call.
  EXPECT_EQ(f.store.get_reasoning("call_a"), "think again");
  EXPECT_EQ(f.store.get_reasoning("resp_x_3"), "think again");
  // The five items are the one saved before the stream and the four output items.
  EXPECT_EQ(f.store.get_conversation_items("conv_1").size(), 5u);
  auto cached = f.cache->get(42);
  ASSERT_TRUE(cached.has_value());
  // The cache keeps the upstream's own tool name, while the events show exec_command.
  EXPECT_EQ(cached->tool_calls.at(0).name, "apply_patch");  // as the upstream made it
  EXPECT_EQ(cached->text, "Hello");
  EXPECT_EQ(cached->reasoning, "think again");
  // A clean answer takes a single attempt.
  ASSERT_EQ(upstream->bodies.size(), 1u);
  EXPECT_EQ(upstream->keys[0], "sk");
}

TEST(TranslateStream, StatusRetriesShareOneBackoffAndFail) {
  Fixture f;
  testing_support::LogCapture capture("morlith=debug");
  // The four attempts are a connection error, a 429, a 400 about reasoning_content, and another
  // such 400 sent after thinking is switched off.
  auto upstream = std::make_shared<ScriptedUpstream>(std::vector<Answer>{
      {.connection_error = "connection refused"},
      {.status = 429, .error_body = "slow down"},
      {.status = 400, .error_body = R"({"error":"reasoning_content is not supported"})"},
      {.status = 400, .error_body = R"({"error":"reasoning_content again"})"},
  });
  auto events = pull_all(make_stream_source(f.services(), f.inputs(), upstream));
  ASSERT_EQ(names(events), (std::vector<std::string>{"response.created", "response.failed"}));
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  EXPECT_EQ(json::to_string(events[1].data["response"]["error"]),
            R"({"code":"server_error","message":"upstream 400: {\"error\":\"reasoning_content again\"}"})");
  EXPECT_EQ(events[1].data["response"], f.store.get_response("resp_x"));  // the object the store holds
  EXPECT_TRUE(capture.contains("upstream connection error (attempt 1/3), retrying in 500ms: connection refused"));
  EXPECT_TRUE(capture.contains("upstream 429 (attempt 2/3), retrying in 1000ms"));
  EXPECT_TRUE(capture.contains("upstream 400 (attempt 3/3), retrying in 2000ms"));
  // The three retries share one backoff that doubles from 500 ms across the different failure
  // kinds.
  EXPECT_EQ(*f.retry_pauses, (std::vector<long>{500, 1000, 2000}));
  ASSERT_EQ(upstream->bodies.size(), 4u);
  // The third body still has reasoning_effort. The fourth, sent after the reasoning 400, drops it
  // and sets thinking to disabled.
  EXPECT_NE(upstream->bodies[2].find(R"("reasoning_effort":"high")"), std::string::npos);
  EXPECT_EQ(upstream->bodies[3].find("reasoning_effort"), std::string::npos);
  EXPECT_NE(upstream->bodies[3].find(R"("thinking":{"type":"disabled"})"), std::string::npos);
  auto stored = f.store.get_response("resp_x");
  ASSERT_TRUE(stored.has_value());
  // The stored failure keeps the echoed settings next to its error.
  EXPECT_EQ((*stored)["error"]["code"], "server_error");
  EXPECT_EQ((*stored)["temperature"], 0.5);
}

// after_attempt decides after each attempt. Send errors of any kind, and statuses 401, 429, 502
// and 503, retry while fewer than 3 retries have been made. A 400 whose body mentions
// reasoning_content retries without thinking if thinking is still on and retries remain. Every
// other status fails at once.
TEST(AfterAttempt, RetryPolicyByKindStatusAndRetriesMade) {
  using Kind = upstream::Error::Kind;
  struct Case {
    std::string_view name;
    std::optional<Kind> send_error;
    unsigned status;
    std::string_view body;
    std::int32_t retries;
    bool thinking_disabled;
    AfterAttempt want;
  };
  const Case cases[] = {
      {"connect", Kind::kConnect, 0, "", 0, false, AfterAttempt::kRetry},
      {"timeout", Kind::kTimeout, 0, "", 2, false, AfterAttempt::kRetry},
      {"tls", Kind::kTls, 0, "", 1, true, AfterAttempt::kRetry},
      {"unbuildable request", Kind::kInvalidUrl, 0, "", 0, false, AfterAttempt::kRetry},
      {"send error, retries spent", Kind::kConnect, 0, "", 3, false, AfterAttempt::kFail},
      {"401", std::nullopt, 401, "", 0, false, AfterAttempt::kRetry},
      {"429", std::nullopt, 429, "", 2, true, AfterAttempt::kRetry},
      {"502", std::nullopt, 502, "", 1, false, AfterAttempt::kRetry},
      {"503", std::nullopt, 503, "", 0, false, AfterAttempt::kRetry},
      {"503, retries spent", std::nullopt, 503, "", 3, false, AfterAttempt::kFail},
      {"500", std::nullopt, 500, "", 0, false, AfterAttempt::kFail},
      {"404", std::nullopt, 404, "", 0, false, AfterAttempt::kFail},
      {"400 reasoning", std::nullopt, 400, R"({"error":"reasoning_content"})", 0, false,
       AfterAttempt::kRetryWithoutThinking},
      {"400 reasoning, thinking off already", std::nullopt, 400, "reasoning_content", 1, true, AfterAttempt::kFail},
      {"400 reasoning, retries spent", std::nullopt, 400, "reasoning_content", 3, false, AfterAttempt::kFail},
      {"400 other", std::nullopt, 400, "bad request", 0, false, AfterAttempt::kFail},
      // The kind decides, not the text.
      {"418 with a send error's text", std::nullopt, 418, "connection refused", 0, false, AfterAttempt::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatAttempt attempt;
    if (c.send_error) attempt.send_error = upstream::Error{.kind = *c.send_error, .message = "m", .detail = {}};
    attempt.status = c.status;
    attempt.error_body = std::string(c.body);
    // retries counts the retries already made, so a value of 3 means none are left.
    EXPECT_EQ(after_attempt(attempt, c.retries, c.thinking_disabled), c.want);
  }
}

TEST(TranslateStream, RetriedStatusFailsOnceTheRetriesAreSpent) {
  Fixture f;
  testing_support::LogCapture capture("morlith=debug");
  // Four 503s give three retries and then a failure.
  auto upstream = std::make_shared<ScriptedUpstream>(std::vector<Answer>(4, Answer{.status = 503, .error_body = "busy"}));
  auto events = pull_all(make_stream_source(f.services(), f.inputs(), upstream));
  ASSERT_EQ(names(events), (std::vector<std::string>{"response.created", "response.failed"}));
  EXPECT_EQ(events[1].data["response"]["error"]["code"], "server_error");
  // The error message joins the last status and its body.
  EXPECT_EQ(events[1].data["response"]["error"]["message"], "upstream 503: busy");
  EXPECT_EQ(upstream->bodies.size(), 4u);
  EXPECT_TRUE(capture.contains("upstream 503 (attempt 1/3), retrying in 500ms"));
  EXPECT_TRUE(capture.contains("upstream 503 (attempt 2/3), retrying in 1000ms"));
  EXPECT_TRUE(capture.contains("upstream 503 (attempt 3/3), retrying in 2000ms"));
  EXPECT_TRUE(capture.contains("upstream 503: busy"));
  EXPECT_EQ(*f.retry_pauses, (std::vector<long>{500, 1000, 2000}));
}

// Each case fails on its first attempt with no pause. Statuses 500, 504 and a plain 400 are not
// retried. A 2xx stream that is cut before [DONE], has a chunk without choices or a whitespace
// chunk, or whose reader reports an error also ends in response.failed with server_error.
TEST(TranslateStream, FailuresWithoutRetry) {
  struct Case {
    std::string name;
    Answer answer;
    std::string code;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"server error", {.status = 500, .error_body = "boom"}, "server_error", "upstream 500: boom"},
      {"gateway time-out", {.status = 504, .error_body = ""}, "server_error", "upstream 504"},
      {"plain 400", {.status = 400, .error_body = "bad"}, "server_error", "upstream 400: bad"},
      {"cut before done", {.events = {data(R"({"choices":[{"delta":{"content":"par"}}]})")}}, "server_error",
       "upstream stream ended before [DONE]"},
      {"undecodable chunk", {.events = {data(R"({"error":{"message":"x"}})")}}, "server_error",
       "invalid upstream stream chunk: missing field `choices`"},
      {"whitespace data", {.events = {data("  ")}}, "server_error", "invalid upstream stream chunk: "},
      {"broken body", {.events = {ChatEventReader::Error{"Transport error: reset"}}}, "server_error",
       "Transport error: reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto upstream = std::make_shared<ScriptedUpstream>(std::vector<Answer>{c.answer});
    auto in = f.inputs();
    // With store off, the checks below also show that nothing reaches the store, the input items
    // or the cache.
    in.echo.store = false;
    auto events = pull_all(make_stream_source(f.services(), std::move(in), upstream));
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(testing_support::stream_lifecycle(events));
    const Event& last = events.back();
    EXPECT_EQ(last.name, "response.failed");
    EXPECT_EQ(last.data["response"]["error"]["code"], c.code);
    // Only the start of the message is compared, so detail the decoder appends does not matter.
    EXPECT_EQ(last.data["response"]["error"]["message"].get<std::string>().substr(0, c.message_prefix.size()),
              c.message_prefix);
    EXPECT_EQ(upstream->bodies.size(), 1u);
    EXPECT_TRUE(f.retry_pauses->empty());
    EXPECT_FALSE(f.store.get_response("resp_x").has_value());  // store off: nothing stored
    EXPECT_FALSE(f.store.get_input_items("resp_x").has_value());
    EXPECT_EQ(f.cache->size(), 0u);
  }
}

// A function call past the request's limit is never announced: the last
// event says whether the response was cut, and the conversation receives
// what was announced. An MCP call does not count.
TEST(TranslateStream, MaxToolCallsKeepsBackTheCallsPastTheLimit) {
  // Three calls arrive in one chunk: f, the MCP call local_mcp_call, and g. With limit 0 only the
  // MCP call is announced, and with 1 the first function call joins it. With 2 or no limit all
  // three are announced and the response completes.
  struct Case {
    std::optional<std::uint32_t> limit;
    std::vector<std::string> calls_announced;
    std::string_view last_event;
  };
  const Case cases[] = {
      {0, {"mcp_m"}, "response.incomplete"},
      {1, {"fc_a", "mcp_m"}, "response.incomplete"},
      {2, {"fc_a", "mcp_m", "fc_b"}, "response.completed"},
      {std::nullopt, {"fc_a", "mcp_m", "fc_b"}, "response.completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "no limit");
    Fixture f;
    auto upstream = std::make_shared<ScriptedUpstream>(std::vector<Answer>{{.events = {
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}},)"
             R"({"index":1,"id":"m","function":{"name":"local_mcp_call","arguments":"{}"}},)"
             R"({"index":2,"id":"b","function":{"name":"g","arguments":"{}"}}]}}]})"),
        data("[DONE]"),
    }}});
    auto in = f.inputs();
    in.echo.max_tool_calls = c.limit;
    in.echo.conversation_id = "conv_2";
    auto events = pull_all(make_stream_source(f.services(), std::move(in), upstream));
    EXPECT_TRUE(testing_support::stream_lifecycle(events));
    std::vector<std::string> announced;
    for (const Event& e : events) {
      // Every added item here is a call, so the ids collected are fc_ or mcp_ followed by the
      // upstream id.
      if (e.name == "response.output_item.added") announced.push_back(e.data["item"]["id"]);
    }
    EXPECT_EQ(announced, c.calls_announced);
    EXPECT_EQ(events.back().name, c.last_event);
    const json::Value& done = events.back().data["response"];
    const bool cut = c.last_event == "response.incomplete";
    EXPECT_EQ(json::to_string(done["incomplete_details"]), cut ? R"({"reason":"max_tool_calls"})" : "null");
    // A cut response has no completion time; a completed one has one.
    EXPECT_EQ(done["completed_at"].is_null(), cut);
    // The conversation receives exactly the items that were announced.
    EXPECT_EQ(f.store.get_conversation_items("conv_2").size(), c.calls_announced.size());
    EXPECT_EQ(f.cache->get(42)->tool_calls.size(), 3u);  // the cache keeps the whole answer
  }
}

TEST(TranslateStream, LocalSearchResultsAreAnnouncedAheadOfTheUpstreamItems) {
  // A search item given as a prefix is announced before the upstream message and call.
  Fixture f;
  auto upstream = std::make_shared<ScriptedUpstream>(std::vector<Answer>{{.events = {
      data(R"({"choices":[{"delta":{"content":"Hi","tool_calls":[{"index":0,"function":{"name":"f","arguments":"{}"}}]}}]})"),
      data("[DONE]"),
  }}});
  auto in = f.inputs();
  const json::Value search = {{"type", "file_search_call"}, {"id", "fs_1"}, {"status", "completed"},
                              {"queries", json::Value::array({"q"})}};
  in.echo.prefix_items = {search};
  auto events = pull_all(make_stream_source(f.services(), std::move(in), upstream));
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  ASSERT_GE(events.size(), 3u);
  // Its added event shows it in_progress, and its done event shows it as given.
  EXPECT_EQ(events[1].data["item"]["status"], "in_progress");
  EXPECT_EQ(json::to_string(events[2].data["item"]), json::to_string(search));
  // Each item sits in the final output where the stream announced it.
  const json::Value& output = events.back().data["response"]["output"];
  ASSERT_EQ(output.size(), 3u);
  for (const Event& e : events) {
    if (e.name == "response.output_item.done") {
      // Each done event's output_index points at the same item in the final output.
      EXPECT_EQ(json::to_string(output[e.data["output_index"].get<std::size_t>()]), json::to_string(e.data["item"]));
    }
  }
  // A call without an id is named as it is without the search results.
  EXPECT_EQ(output[2]["call_id"], "resp_x_1");
}

// send throws before any attempt is returned, so the source fails outright.
class ThrowingUpstream : public ChatUpstream {
 public:
  asio::awaitable<ChatAttempt> send(const std::string&, const std::string&, std::string) override {
    throw std::runtime_error("the upstream client broke");
    co_return ChatAttempt{};
  }
};

// However a stored stream ends without its answer, its response is left
// finished as "incomplete" (the output as stored, no completion time, no
// reason), unless someone else changed it meanwhile; it counts as answered
// exactly while the stream lives.
TEST(TranslateStream, AStreamEndedWithoutItsAnswerLeavesItsResponseIncomplete) {
  enum class Meanwhile { kNothing, kCancelled, kDeleted };
  struct Case {
    std::string_view name;
    bool upstream_throws;
    std::size_t pulled;  // events taken before the stream is dropped
    Meanwhile meanwhile;
    std::optional<std::string_view> status;  // stored at the end
  };
  // A pulled count of 4 drops the stream partway through; 1000 drains it to its end.
  const Case cases[] = {
      {"client gone mid-answer", false, 4, Meanwhile::kNothing, "incomplete"},
      {"source failed", true, 1000, Meanwhile::kNothing, "incomplete"},
      {"cancelled meanwhile", false, 4, Meanwhile::kCancelled, "cancelled"},
      {"deleted meanwhile", false, 4, Meanwhile::kDeleted, std::nullopt},
      {"answered", false, 1000, Meanwhile::kNothing, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::shared_ptr<ChatUpstream> upstream;
    if (c.upstream_throws) {
      upstream = std::make_shared<ThrowingUpstream>();
    } else {
      upstream = std::make_shared<ScriptedUpstream>(std::vector<Answer>{{.events = {
          data(R"({"choices":[{"delta":{"content":"x"}}]})"),
          data("[DONE]"),
      }}});
    }
    const std::shared_ptr<const Services> services = f.services();
    auto source = make_stream_source(services, f.inputs(), upstream);
    // The response id is registered as live as soon as the source is made, before any event is
    // pulled.
    EXPECT_TRUE(services->live_streams->contains("resp_x"));
    if (c.upstream_throws) {
      EXPECT_THROW((void)pull_all(source, c.pulled), std::runtime_error);
    } else {
      (void)pull_all(source, c.pulled);
    }
    // The in-progress object is read before the meanwhile step and serves as the expected
    // incomplete object.
    const std::optional<json::Value> started = f.store.get_response("resp_x");
    ASSERT_TRUE(started.has_value());
    if (c.meanwhile == Meanwhile::kCancelled) {
      f.store.update_response("resp_x", [](json::Value& r) { r["status"] = "cancelled"; });
    } else if (c.meanwhile == Meanwhile::kDeleted) {
      f.store.delete_response("resp_x");
    }
    // Dropping the last reference ends the stream. Only then does the id leave live_streams and
    // the stored status get settled.
    source.reset();
    EXPECT_FALSE(services->live_streams->contains("resp_x"));
    EXPECT_EQ(f.store.response_status("resp_x"), c.status);
    // An incomplete end changes only the status of the stored object, so its output is still
    // empty, and nothing is cached.
    if (c.status == "incomplete") {
      // The object as it was stored in progress, finished.
      json::Value want = *started;
      want["status"] = "incomplete";
      EXPECT_EQ(*f.store.get_response("resp_x"), want);
      EXPECT_TRUE(want["completed_at"].is_null());
      EXPECT_TRUE(want["incomplete_details"].is_null());
      EXPECT_EQ(want["output"], json::Value::array());
      EXPECT_EQ(f.cache->size(), 0u);
    }
  }
}

}  // namespace
}  // namespace morlith::responses
