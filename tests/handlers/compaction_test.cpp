#include "handlers/compaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_text.hpp"
#include "json/reader.hpp"
#include "session/session_store.hpp"
#include "types/request.hpp"

namespace morlith::handlers {
namespace {

using testing::json_of;

std::vector<json::Value> items(std::string_view list) {
  std::vector<json::Value> out;
  for (const json::Value& v : json_of(list)) out.push_back(v);
  return out;
}

// Answers `body` and returns the compacted object (200 expected).
json::Value compact(SessionStore& sessions, std::string_view body) {
  const http::Response r = handle_compact_response(sessions, body);
  EXPECT_EQ(r.status, 200u) << r.body;
  return json_of(r.body);
}

TEST(CompactResponse, ObjectHasExactlyItsNineKeysAndIsStoredUnderItsId) {
  SessionStore sessions;
  const json::Value object = compact(sessions, R"({"model":"gpt-x","input":"hi","store":true})");
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "input", "instructions", "model", "object", "output",
                                              "status", "usage"}));
  const std::string id = object["id"].get<std::string>();
  ASSERT_EQ(id.size(), 5u + 32u);
  EXPECT_EQ(id.substr(0, 5), "resp_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_TRUE(object["created_at"].is_number_unsigned());
  EXPECT_GT(object["created_at"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(object["model"], "gpt-x");
  EXPECT_EQ(object["object"], "response.compacted");
  EXPECT_EQ(object["status"], "completed");
  // A plain-text input becomes one user message item.
  ASSERT_EQ(object["input"].size(), 1u);
  EXPECT_EQ(object["input"][0]["role"], "user");
  EXPECT_EQ(object["input"][0]["type"], "message");
  EXPECT_EQ(object["output"], object["input"]);
  EXPECT_EQ(object["usage"], json_of(R"({"input_tokens":0,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},)"
                                     R"("output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"));

  const auto stored = sessions.get_response(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, object);
  const auto stored_items = sessions.get_input_items(id);
  ASSERT_TRUE(stored_items.has_value());
  EXPECT_EQ(json::Value(*stored_items), object["input"]);
}

TEST(CompactResponse, CombinesThePreviousResponseOrTheConversationWithTheInput) {
  SessionStore sessions;
  sessions.save_input_items("resp_prev", items(R"([{"id":"a","type":"message","role":"user","content":"A"}])"));
  sessions.save_response("resp_prev", json_of(R"({"id":"resp_prev","output":[{"id":"out","type":"message"}]})"));
  sessions.append_conversation_items(
      "conv_1", items(R"([{"id":"a2","type":"message","role":"user","content":"A"},{"id":"b","type":"message"}])"));
  struct Case {
    std::string body;
    std::vector<std::string> want_ids;  // "*": a random id; "*_N": an id made for position N
  };
  const std::vector<Case> cases = {
      // The conversation's items, then the message made from the text.
      {R"({"model":"m","conversation":"conv_1","input":"T"})", {"a2", "b", "*"}},
      {R"({"model":"m","conversation":{"id":"conv_1"},"input":[{"type":"message","content":"C"}]})",
       {"a2", "b", "*_0"}},
      // The previous response's input items (not its output); the
      // conversation is not looked at.
      {R"({"model":"m","previous_response_id":"resp_prev","conversation":"conv_1","input":[{"id":"c"}]})",
       {"a", "c"}},
      // Unknown ids give an empty base list.
      {R"({"model":"m","previous_response_id":"resp_none","conversation":"conv_1","input":[{"id":"c"}]})", {"c"}},
      {R"({"model":"m","conversation":"conv_none","input":[{"id":"c"},null]})", {"c", "*_1"}},
      {R"({"model":"m"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const json::Value object = compact(sessions, c.body);
    std::vector<std::string> ids;
    for (const json::Value& item : object["input"]) {
      const std::string id = item.value("id", "");
      const bool made = id.starts_with("item_") && id.size() >= 5 + 32;
      ids.push_back(!made ? id : id.size() == 5 + 32 ? "*" : "*" + id.substr(5 + 32));
    }
    EXPECT_EQ(ids, c.want_ids);
  }
  // Nothing the compaction read was changed.
  EXPECT_EQ(sessions.get_input_items("resp_prev")->size(), 1u);
  EXPECT_EQ(sessions.get_conversation_items("conv_1").size(), 2u);
}

TEST(CompactResponse, InstructionsComeFromInstructionsElseSystem) {
  SessionStore sessions;
  struct Case {
    std::string body;
    json::Value want;
  };
  const std::vector<Case> cases = {
      {R"({"model":"m","instructions":"I"})", "I"},
      {R"({"model":"m","system":"S"})", "S"},
      {R"({"model":"m","instructions":"I","system":"S"})", "I"},
      {R"({"model":"m","instructions":""})", ""},
      {R"({"model":"m"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(compact(sessions, c.body)["instructions"], c.want);
  }
}

TEST(CompactResponse, StoreFalseAnswersTheSameAndStoresNothing) {
  SessionStore sessions;
  sessions.append_conversation_items("conv_1", items(R"([{"id":"a"},{"id":"b"}])"));
  const SessionStoreSizes before = sessions.sizes();
  const json::Value object = compact(sessions, R"({"model":"m","conversation":"conv_1","input":"T","store":false})");
  ASSERT_EQ(object["input"].size(), 3u);
  EXPECT_EQ(object["input"][0]["id"], "a");
  EXPECT_EQ(object["input"][1]["id"], "b");
  EXPECT_EQ(object["input"][2]["content"][0]["text"], "T");
  const std::string id = object["id"].get<std::string>();
  EXPECT_FALSE(sessions.get_response(id).has_value());
  EXPECT_FALSE(sessions.get_input_items(id).has_value());
  EXPECT_EQ(sessions.sizes().responses, before.responses);
  EXPECT_EQ(sessions.sizes().input_items, before.input_items);
}

TEST(CompactResponse, UndecodableBodyAnswers422InPlainTextAndStoresNothing) {
  SessionStore sessions;
  for (std::string_view body : {R"({"input":"x"})", "{", R"({"model":"m","input":5})", R"([1,2])", ""}) {
    SCOPED_TRACE(body);
    const http::Response r = handle_compact_response(sessions, body);
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.content_type.substr(0, 10), "text/plain");
    EXPECT_EQ(r.body, ResponsesRequest::decode(body).error().to_string());
  }
  EXPECT_EQ(sessions.sizes().responses, 0u);
  EXPECT_EQ(sessions.sizes().input_items, 0u);
}

}  // namespace
}  // namespace morlith::handlers
