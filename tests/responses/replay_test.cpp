#include "responses/replay.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "responses/event_pull.hpp"

namespace morlith::responses {
namespace {

Context context(std::string id) {
  Context ctx;
  ctx.response_id = std::move(id);
  ctx.model = "m";
  return ctx;
}

std::shared_ptr<const Services> services(const SessionStore& store) {
  auto s = std::make_shared<Services>();
  s->session_store = std::make_shared<SessionStore>(store);
  return s;
}

TEST(TranslateCached, ReplaysLikeALiveStream) {
  struct Case {
    std::string name;
    CachedResponse entry;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"reasoning and text",
       {"Hi", "r", {}, std::nullopt, 0},
       {"response.created", "response.output_item.added", "response.reasoning_summary_text.delta",
        "response.output_item.done", "response.output_item.added", "response.output_text.delta",
        "response.output_item.done", "response.completed"}},
      {"two calls, no text",
       {"", "", {{"c1", "exec_command", ""}, {"c2", "local_mcp_call", R"({"server":"fs"})"}}, std::nullopt, 0},
       {"response.created", "response.output_item.added", "response.output_item.done", "response.output_item.added",
        "response.output_item.done", "response.completed"}},
      {"everything empty",
       {},
       {"response.created", "response.output_item.added", "response.output_text.delta", "response.output_item.done",
        "response.completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    Context in = context("resp_new");
    in.input_items = std::make_shared<const InputItems>(std::vector<json::Value>{json::Value(1)});
    auto events = pull_all(make_replay_source(services(store), std::move(in), c.entry));
    EXPECT_EQ(names(events), c.events);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].data["sequence_number"], i + 1);
    EXPECT_EQ(store.get_response("resp_new")->at("status"), "completed");
    EXPECT_FALSE(events.back().data["response"].contains("usage"));
  }
}

TEST(TranslateCached, EmptyCallIdGetsTheLiveFallbackId) {
  SessionStore store;
  CachedResponse entry;
  entry.text = "t";
  entry.tool_calls = {{"", "f", "{}"}};
  entry.usage.emplace();
  entry.usage->prompt_tokens = 1;
  entry.usage->completion_tokens = 2;
  entry.usage->total_tokens = 3;
  auto events = pull_all(make_replay_source(services(store), context("resp_r"), entry));
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[4].data["item"]["call_id"], "resp_r_1");
  EXPECT_EQ(events[4].data["item"]["id"], "fc_resp_r_1");
  EXPECT_EQ(events[5].name, "response.function_call_arguments.delta");
  EXPECT_EQ(json::to_string(events.back().data["response"]["usage"]),
            R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})");
}

}  // namespace
}  // namespace morlith::responses
