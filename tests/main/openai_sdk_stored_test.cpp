// Stored responses and conversations end to end: the official openai npm
// SDK against the real executable, which calls the fake upstream.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "child.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_upstream.hpp"

namespace morlith::testing {
namespace {

FakeReply stored_upstream_answer(const RecordedRequest& request) {
  if (request.body.find("slow please") != std::string::npos) return FakeReply::hang();
  return FakeReply::json(200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
                              R"({"role":"assistant","content":"Hi there"},"finish_reason":"stop"}],)"
                              R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
}

TEST(OpenAiSdk, StoredResponsesAndConversations) {
  ASSERT_TRUE(sdk_installed()) << "the openai SDK is missing: run scripts/setup";
  FakeUpstream upstream;
  upstream.set_handler(stored_upstream_answer);

  ScriptGateway gateway(upstream.url("/v1"));
  ASSERT_TRUE(gateway.serving()) << gateway.output();
  auto run = gateway.run("openai_sdk_stored.cjs");
  ASSERT_TRUE(run.has_value()) << run.error();
  json::Value& seen = *run;

  EXPECT_EQ(seen["blocking"]["same_id"], true);
  EXPECT_EQ(seen["blocking"]["status"], "completed");
  EXPECT_EQ(seen["blocking"]["output_text"], "Hi there");
  EXPECT_EQ(seen["blocking"]["replay_first"], "response.created");
  EXPECT_EQ(seen["blocking"]["replay_last"], "response.completed");
  EXPECT_EQ(seen["blocking"]["replay_text"], "Hi there");
  EXPECT_EQ(json::to_string(seen["blocking"]["nulls"]), "[null,null,null]");

  // Items that came without ids: ids of their own, apart from every other
  // request's.
  ASSERT_EQ(seen["input_items"].size(), 2u);
  const std::string first_item = seen["input_items"][0];
  EXPECT_TRUE(first_item.starts_with("item_") && first_item.ends_with("_0")) << first_item;
  EXPECT_EQ(seen["input_items"][1], first_item.substr(0, first_item.size() - 1) + "1");

  EXPECT_EQ(seen["background"]["queued"], "queued");
  EXPECT_EQ(seen["background"]["status"], "completed");
  EXPECT_EQ(seen["background"]["output_text"], "Hi there");

  EXPECT_EQ(seen["deleted"]["answer"], true);
  EXPECT_EQ(seen["deleted"]["retrieve_after"], 404);

  EXPECT_EQ(seen["cancel"]["status"], "cancelled");
  EXPECT_EQ(seen["cancel"]["stored"], "cancelled");
  EXPECT_EQ(seen["cancel"]["again"], 409);

  EXPECT_EQ(seen["conversation"]["id_prefix"], "conv_");
  EXPECT_EQ(json::to_string(seen["conversation"]["metadata"]), R"({"topic":"tests"})");
  EXPECT_EQ(seen["conversation"]["retrieved_as_created"], true);
  EXPECT_EQ(seen["conversation"]["item_types"], (json::Value{"message", "message"}));
  EXPECT_EQ(seen["conversation"]["item_roles"], (json::Value{"user", "assistant"}));
  EXPECT_EQ(seen["conversation"]["deleted"], true);
  EXPECT_EQ(seen["conversation"]["retrieve_after"], 404);

  // Paging through a conversation meets each of its eight items once.
  const json::Value& all = seen["paging"]["asc_1"];
  ASSERT_EQ(all.size(), 8u) << all;
  std::set<std::string> distinct;
  for (const json::Value& id : all) distinct.insert(id.get<std::string>());
  EXPECT_EQ(distinct.size(), 8u);
  json::Value newest_first = json::Value::array();
  for (auto it = all.rbegin(); it != all.rend(); ++it) newest_first.push_back(*it);
  for (const char* order : {"asc", "desc"}) {
    for (int limit = 1; limit <= 3; ++limit) {
      const std::string key = std::string(order) + "_" + std::to_string(limit);
      SCOPED_TRACE(key);
      EXPECT_EQ(seen["paging"][key], std::string(order) == "asc" ? all : newest_first);
    }
  }

  // The chained turn reached the upstream with the turn it continues.
  EXPECT_EQ(seen["chain"]["status"], "completed");
  EXPECT_EQ(seen["chain"]["previous_response_id"], seen["chain"]["first_id"]);
  std::vector<std::string> chained;
  for (const RecordedRequest& request : upstream.requests()) {
    if (request.body.find(R"("content":"again")") == std::string::npos) continue;
    const auto sent = json::parse(request.body);
    ASSERT_TRUE(sent.has_value()) << request.body;
    for (const json::Value& m : sent->at("messages")) {
      chained.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    }
  }
  EXPECT_EQ(chained, (std::vector<std::string>{"user:remember the number 7", "assistant:Hi there", "user:again"}));

  EXPECT_EQ(gateway.stop(), 0);
}

}  // namespace
}  // namespace morlith::testing
