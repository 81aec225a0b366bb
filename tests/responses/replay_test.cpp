/*
 * Replays of a cached response are checked against the events a live stream would send. Each test
 * builds a Context and a CachedResponse, turns them into an event source with make_replay_source,
 * and drains it with pull_all. The checks look at the event names in order, the stream_lifecycle
 * rule check, and what the session store holds afterward. Each test uses its own SessionStore,
 * handed to the replay through Services, and most compare the stored response with the one in the
 * final event.
 */
#include "responses/replay.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "responses/event_pull.hpp"
#include "support/stream_lifecycle.hpp"

namespace morlith::responses {
namespace {

// Only the response id and model are set; each test fills in the request fields it needs.
Context context(std::string id) {
  Context ctx;
  ctx.response_id = std::move(id);
  ctx.model = "m";
  return ctx;
}

// Only the session store is filled in; a replay here needs no upstream client or executor.
std::shared_ptr<const Services> services(const SessionStore& store) {
  auto s = std::make_shared<Services>();
  s->session_store = std::make_shared<SessionStore>(store);
  return s;
}

// Each case lists the full event sequence for one cached entry. The empty entry still yields a
// message with a single empty text delta. The two-calls entry yields no message at all, and its
// exec_command and local_mcp_call items get only added/done pairs, with no argument events.
TEST(TranslateCached, ReplaysLikeALiveStream) {
  struct Case {
    std::string name;
    CachedResponse entry;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"reasoning and text",
       {"Hi", "r", {}, {}, std::nullopt, 0},
       {"response.created", "response.output_item.added", "response.reasoning_summary_part.added",
        "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
        "response.reasoning_summary_part.done", "response.output_item.done", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.completed"}},
      {"two calls, no text",
       {"", "", {{"c1", "exec_command", ""}, {"c2", "local_mcp_call", R"({"server":"fs"})"}}, {}, std::nullopt, 0},
       {"response.created", "response.output_item.added", "response.output_item.done", "response.output_item.added",
        "response.output_item.done", "response.completed"}},
      {"everything empty",
       {},
       {"response.created", "response.output_item.added", "response.content_part.added",
        "response.output_text.delta", "response.output_text.done", "response.content_part.done",
        "response.output_item.done", "response.completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    Context in = context("resp_new");
    // A one-element input list is set so that the stored response and the final event are built
    // from the same request input.
    in.input_items = std::make_shared<const InputItems>(std::vector<json::Value>{json::Value(1)});
    auto events = pull_all(make_replay_source(services(store), std::move(in), c.entry));
    EXPECT_EQ(names(events), c.events);
    EXPECT_TRUE(testing_support::stream_lifecycle(events));
    EXPECT_EQ(store.get_response("resp_new"), events.back().data["response"]);
    // None of these entries carries usage, and the final response then has null usage.
    EXPECT_TRUE(events.back().data["response"]["usage"].is_null());
  }
}

// Expected layout of the 12 events: 0 created; 1 to 6 the message (item added, part added, delta,
// text done, part done, item done); 7 the call added; 8 and 9 its argument delta and done; 10 the
// call done; 11 completed.
TEST(TranslateCached, EmptyCallIdGetsTheLiveFallbackId) {
  SessionStore store;
  CachedResponse entry;
  entry.text = "t";
  entry.tool_calls = {{"", "f", "{}"}};
  entry.usage.emplace();
  entry.usage->prompt_tokens = 1;
  entry.usage->completion_tokens = 2;
  entry.usage->total_tokens = 3;
  entry.usage->completion_tokens_details = TokenDetails{.reasoning_tokens = 1};
  entry.usage->prompt_tokens_details = CachedTokenDetails{.cached_tokens = {}, .cache_write_tokens = 4};
  auto events = pull_all(make_replay_source(services(store), context("resp_r"), entry));
  ASSERT_EQ(events.size(), 12u);
  // The empty call id is replaced by the response id plus the call's output index: the message is
  // at 0, so the call at 1 gets "resp_r_1", and its item id takes the "fc_" prefix.
  EXPECT_EQ(events[7].data["item"]["call_id"], "resp_r_1");
  EXPECT_EQ(events[7].data["item"]["id"], "fc_resp_r_1");
  EXPECT_EQ(events[8].name, "response.function_call_arguments.delta");
  EXPECT_EQ(events[9].name, "response.function_call_arguments.done");
  // prompt and completion tokens become input and output tokens; the cached token count left empty
  // is written as 0 next to the cache-write count.
  EXPECT_EQ(json::to_string(events.back().data["response"]["usage"]),
            R"({"input_tokens":1,"input_tokens_details":{"cache_write_tokens":4,"cached_tokens":0},"output_tokens":2,)"
            R"("output_tokens_details":{"reasoning_tokens":1},"total_tokens":3})");
}

// A replay keeps back the function calls past the request's limit, as a
// live stream does, and ends as the final object says.
TEST(TranslateCached, KeepsBackTheCallsPastTheLimit) {
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t calls;
    std::string_view last_event;
  };
  // Two calls against limits 0, 1 and 2: each limit keeps that many calls, and the stream ends
  // incomplete whenever a call is held back.
  const Case cases[] = {{0, 0, "response.incomplete"}, {1, 1, "response.incomplete"}, {2, 2, "response.completed"}};
  for (const Case& c : cases) {
    // Every case sets a limit, so dereferencing it is sound here.
    SCOPED_TRACE(*c.limit);
    SessionStore store;
    Context in = context("resp_l");
    in.echo.max_tool_calls = c.limit;
    auto events =
        pull_all(make_replay_source(services(store), std::move(in), {"Hi", "", {{"a", "f", "{}"}, {"b", "g", "{}"}}, {}, {}, 0}));
    EXPECT_TRUE(testing_support::stream_lifecycle(events));
    EXPECT_EQ(events.back().name, c.last_event);
    EXPECT_EQ(events.back().data["response"]["output"].size(), 1 + c.calls);  // the message, then the calls
    EXPECT_EQ(store.get_response("resp_l"), events.back().data["response"]);
  }
}

TEST(TranslateCached, ItemsSitInTheFinalOutputWhereTheyWereAnnounced) {
  SessionStore store;
  Context in = context("resp_p");
  // The prefix item comes first, giving four outputs: the search result, the reasoning, the
  // message and the call.
  const json::Value search = {{"type", "file_search_call"}, {"id", "fs_1"}, {"status", "completed"}};
  in.echo.prefix_items = {search};
  auto events = pull_all(make_replay_source(services(store), std::move(in), {"Hi", "r", {{"", "f", "{}"}}, {}, {}, 0}));
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  const json::Value& output = events.back().data["response"]["output"];
  ASSERT_EQ(output.size(), 4u);
  std::size_t done = 0;
  for (const Event& e : events) {
    if (e.name != "response.output_item.done") continue;
    ++done;
    // Each item announced as done must match, byte for byte, the entry at its output_index in the
    // final output.
    EXPECT_EQ(json::to_string(output[e.data["output_index"].get<std::size_t>()]), json::to_string(e.data["item"]));
  }
  EXPECT_EQ(done, 4u);
  // Without the prefix the call would sit at index 2 (reasoning 0, message 1), and its fallback id
  // keeps that number.
  EXPECT_EQ(output[3]["call_id"], "resp_p_2");  // as without the search results
}

// A later turn can continue a replayed answer: its history is kept as a
// live answer keeps it, the request's messages then the answer.
TEST(TranslateCached, KeepsTheTurnsHistoryWhenStored) {
  // Runs once with echo.store on and once off; only the history depends on it.
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored);
    SessionStore store;
    Context in = context("resp_h");
    in.echo.store = stored;
    in.chat.messages.push_back({.role = "user", .content = json::Value("q"), .reasoning_content = {},
                                .tool_calls = {}, .tool_call_id = {}, .name = {}});
    auto events = pull_all(make_replay_source(services(store), std::move(in), {"Hi", "r", {{"c1", "f", "{}"}}, {}, {}, 0}));
    ASSERT_EQ(events.back().name, "response.completed");
    const auto history = store.get_history("resp_h");
    ASSERT_EQ(history.has_value(), stored);
    EXPECT_EQ(store.get_reasoning("c1"), "r");  // remembered whatever `store` says
    if (!stored) continue;
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ(history->at(0).content, json::Value("q"));
    const ChatMessage& answer = history->at(1);
    EXPECT_EQ(answer.role, "assistant");
    EXPECT_EQ(answer.content, json::Value("Hi"));
    EXPECT_EQ(answer.reasoning_content, "r");
    ASSERT_TRUE(answer.tool_calls.has_value());
    // The stored tool call is written in chat-completions form, with the arguments kept as a
    // string.
    EXPECT_EQ(json::to_string(*answer.tool_calls),
              R"([{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}])");
  }
}

}  // namespace
}  // namespace morlith::responses
