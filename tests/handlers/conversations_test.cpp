// The conversation routes over HTTP.
#include "handlers/conversations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "handlers/gateway_rig.hpp"
#include "support/chat_lines.hpp"
#include "support/json_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::handlers {
namespace {

using testing::FakeReply;
using testing::GatewayRig;
using testing::json_of;

bool is_generated(const json::Value& id) {
  if (!id.is_string()) return false;
  const std::string s = id;
  return s.size() == 37 && s.starts_with("conv_") &&
         s.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

TEST(Conversations, CreateTakesAGivenIdOrMakesOne) {
  GatewayRig rig;
  struct Case {
    std::string_view body;
    std::string_view id;  // empty: a generated one
    std::string_view metadata;
    std::size_t items = 0;  // kept from the body
  };
  const Case cases[] = {
      {"", "", "{}"},
      {"not json", "", "{}"},
      {"[1,2]", "", "{}"},
      {R"({"id":""})", "", "{}"},
      {R"({"id":5,"metadata":null,"items":null})", "", "null"},
      {R"({"id":"my conv/1","metadata":{"k":[1,"v"]},"items":[{"type":"message"}]})", "my conv/1", R"({"k":[1,"v"]})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = rig.request("POST", "/v1/conversations", c.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    json::Value created = json_of(r.body);
    EXPECT_EQ(created.size(), 4u);
    EXPECT_EQ(created["object"], "conversation");
    EXPECT_TRUE(created["created_at"].is_number_unsigned());
    EXPECT_EQ(json::to_string(created["metadata"]), c.metadata);
    if (c.id.empty()) {
      EXPECT_TRUE(is_generated(created["id"])) << created["id"];
    } else {
      EXPECT_EQ(created["id"], std::string(c.id));
    }
    // Kept as created: the time and the metadata (retrieved over HTTP below).
    const auto info = rig.sessions().get_conversation_info(created["id"]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->created_at, created["created_at"]);
    EXPECT_EQ(info->metadata, created["metadata"]);
    // Created with the body's items, else empty.
    EXPECT_TRUE(rig.sessions().conversation_exists(created["id"]));
    EXPECT_EQ(rig.sessions().get_conversation_items(created["id"]).size(), c.items);
  }
  EXPECT_NE(json_of(rig.request("POST", "/v1/conversations").body)["id"],
            json_of(rig.request("POST", "/v1/conversations").body)["id"]);
}

TEST(Conversations, GetListAndDeleteOverTheirLife) {
  GatewayRig rig;
  const auto created = rig.request("POST", "/v1/conversations", R"({"id":"conv_x"})");
  ASSERT_EQ(created.status, 200u);
  EXPECT_EQ(rig.request("GET", "/v1/conversations/conv_x").body, created.body);
  EXPECT_EQ(rig.request("GET", "/v1/conversations/conv_x/items").body,
            R"({"data":[],"first_id":null,"has_more":false,"last_id":null,"object":"list"})");

  // A response in the conversation appends its input and output items.
  rig.upstream.push(FakeReply::json(
      200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hey"}}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"));
  auto r = rig.post(R"({"model":"m","input":[{"role":"user","content":"hi"}],"conversation":"conv_x"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  json::Value page = json_of(rig.request("GET", "/v1/conversations/conv_x/items?order=asc").body);
  ASSERT_EQ(page["data"].size(), 2u) << page;
  // The input item under the id the response lists it by.
  const json::Value input = json_of(rig.get("/v1/responses/" + json_of(r.body)["id"].get<std::string>() + "/input_items").body);
  EXPECT_EQ(page["data"][0], input["data"][0]);
  EXPECT_EQ(page["data"][1]["type"], "message");
  EXPECT_EQ(page["data"][1]["role"], "assistant");

  auto cursor = rig.request("GET", "/v1/conversations/conv_x/items?after=nope");
  EXPECT_EQ(cursor.status, 400u);
  EXPECT_EQ(json_of(cursor.body)["error"]["message"], "No conversation item found with id nope");
  EXPECT_EQ(rig.request("GET", "/v1/conversations/conv_x/items?limit=1&limit=2").body,
            "Failed to deserialize query string: duplicate field `limit`");

  // Creating it again under the same id empties it.
  ASSERT_EQ(rig.request("POST", "/v1/conversations", R"({"id":"conv_x"})").status, 200u);
  EXPECT_TRUE(rig.sessions().get_conversation_items("conv_x").empty());

  auto deleted = rig.request("DELETE", "/v1/conversations/conv_x");
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"({"deleted":true,"id":"conv_x","object":"conversation.deleted"})");
  const std::string not_found =
      R"({"error":{"code":"not_found","message":"No conversation found with id conv_x","param":"conversation_id",)"
      R"("type":"invalid_request_error"}})";
  const std::pair<const char*, const char*> gone_cases[] = {
      {"DELETE", "/v1/conversations/conv_x"},
      {"GET", "/v1/conversations/conv_x"},
      // The existence check comes before the order check.
      {"GET", "/v1/conversations/conv_x/items?order=bad"}};
  for (auto [method, target] : gone_cases) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto gone = rig.request(method, target);
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, not_found);
  }
}

TEST(Conversations, SeededItemsAreListedAndLeadTheFirstTurn) {
  GatewayRig rig;
  rig.sessions().save_response("resp_before", json_of(R"({"id":"resp_before","status":"completed","output":[)"
                                                      R"({"id":"msg_stored","type":"message","role":"assistant",)"
                                                      R"("content":[{"type":"output_text","text":"from before"}]}]})"));
  auto created = rig.request(
      "POST", "/v1/conversations",
      R"({"id":"conv_s","items":[{"role":"user","content":[{"type":"input_text","text":"the word is cobalt"}]},)"
      R"({"id":"msg_given","type":"message","role":"assistant","content":[{"type":"output_text","text":"noted"}]},)"
      R"({"type":"item_reference","id":"msg_stored"},)"
      R"({"type":"function_call","call_id":"call_1","name":"f","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"42"}]})");
  ASSERT_EQ(created.status, 200u) << created.body;

  // Listed with their ids as input items get them; a reference is the item it names.
  json::Value page = json_of(rig.request("GET", "/v1/conversations/conv_s/items?order=asc").body);
  std::vector<std::string> ids;
  for (const json::Value& item : page["data"]) ids.push_back(item["id"]);
  ASSERT_EQ(ids.size(), 5u);
  const std::string stem = ids[0].substr(0, ids[0].size() - 1);
  EXPECT_TRUE(stem.starts_with("item_") && stem.ends_with("_")) << ids[0];
  EXPECT_EQ(ids, (std::vector<std::string>{stem + "0", "msg_given", "msg_stored", stem + "3", stem + "4"}));
  EXPECT_EQ(page["data"][2]["content"][0]["text"], "from before");
  EXPECT_EQ(page["data"][4]["status"], "completed");

  rig.upstream.push(FakeReply::json(
      200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"cobalt"}}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"));
  auto r = rig.post(R"({"model":"m","instructions":"sys","input":"what was the word?","conversation":"conv_s"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto requests = rig.upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(testing::chat_lines(json_of(requests[0].body)),
            (std::vector<std::string>{"system:sys", "user:the word is cobalt", "assistant:noted",
                                      "assistant:from before[call_1]", "tool(call_1):42",
                                      "user:what was the word?"}));
  // The turn's items follow the seeded ones.
  page = json_of(rig.request("GET", "/v1/conversations/conv_s/items?order=asc").body);
  ASSERT_EQ(page["data"].size(), 7u) << page;
  EXPECT_EQ(page["data"][5]["content"][0]["text"], "what was the word?");
}

// Every item of a conversation has an id no other item of it has: seeded
// items and each turn's list input, whose items come without ids, and the
// answers. Paging through them by `after` meets each item once, whatever
// the page size and order.
TEST(Conversations, PagingMeetsEveryItemOnce) {
  GatewayRig rig;
  rig.upstream.set_default(FakeReply::json(
      200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"));
  ASSERT_EQ(rig.request("POST", "/v1/conversations",
                        R"({"id":"conv_p","items":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})")
                .status,
            200u);
  for (int turn = 0; turn < 3; ++turn) {
    auto r = rig.post(R"({"model":"m","conversation":"conv_p","input":[{"role":"user","content":"turn )" +
                      std::to_string(turn) + R"("}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  std::vector<std::string> all;
  for (const json::Value& item : rig.sessions().get_conversation_items("conv_p")) all.push_back(item["id"]);
  ASSERT_EQ(all.size(), 8u);  // two seeded, then an input and an answer per turn
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  const std::vector<std::string> newest_first(all.rbegin(), all.rend());
  for (int limit = 1; limit <= 3; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    EXPECT_EQ(rig.paged_ids("/v1/conversations/conv_p/items", limit, "asc"), all);
    EXPECT_EQ(rig.paged_ids("/v1/conversations/conv_p/items", limit, "desc"), newest_first);
  }
}

// An item the conversation holds, sent again in a turn's input (by
// reference, or as a copy with its id), reaches the model once: where the
// conversation's history has it. The turn's new items follow.
TEST(Conversations, AnItemTheConversationHoldsReachesTheModelOnce) {
  GatewayRig rig;
  rig.upstream.push(FakeReply::json(
      200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"cobalt",)"
           R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})"));
  auto first = rig.post(R"({"model":"m","conversation":"conv_h","input":[{"id":"mine","role":"user","content":"the word?"}],)"
                        R"("tools":[{"type":"function","name":"f"}]})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value output = json_of(first.body)["output"];
  ASSERT_EQ(output.size(), 2u) << output;
  const std::string ref_text = R"({"type":"item_reference","id":")" + output[0]["id"].get<std::string>() + R"("})";
  const std::string ref_call = R"({"type":"item_reference","id":")" + output[1]["id"].get<std::string>() + R"("})";
  const std::string answer = R"({"type":"function_call_output","call_id":"call_1","output":"42"})";
  struct Case {
    const char* name;
    std::string items;
  };
  const Case cases[] = {
      {"by reference", ref_text + "," + ref_call + "," + answer},
      {"as copies", json::to_string(output[0]) + "," + json::to_string(output[1]) + "," + answer},
      {"the question again, and the answer by reference",
       R"({"id":"mine","role":"user","content":"the word?"},)" + ref_text + "," + ref_call + "," + answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.upstream.push(FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"));
    // Each case continues the conversation as the first turn left it.
    const auto kept_history = rig.sessions().get_conversation("conv_h");
    const auto kept_items = rig.sessions().get_conversation_items("conv_h");
    auto r = rig.post(R"({"model":"m","conversation":"conv_h","input":[)" + c.items + "]}");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(testing::chat_lines(json_of(rig.upstream.requests().back().body)),
              (std::vector<std::string>{"user:the word?", "assistant:cobalt[call_1]", "tool(call_1):42"}));
    rig.sessions().save_conversation("conv_h", *kept_history);
    rig.sessions().save_conversation_items("conv_h", kept_items);
  }
}

// Developer and system items are content, those a conversation is created
// with and those of a turn's input alike: every later turn sends them, in
// their place. Only a turn's instructions stay with that turn.
TEST(Conversations, SystemItemsReachEveryTurnAndInstructionsStayWithTheirTurn) {
  GatewayRig rig;
  rig.upstream.set_default(FakeReply::json(
      200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"));
  ASSERT_EQ(rig.request("POST", "/v1/conversations",
                        R"({"id":"conv_d","items":[{"role":"developer","content":"answer in French"},)"
                        R"({"role":"user","content":"hello"},{"role":"system","content":"be brief"}]})")
                .status,
            200u);
  ASSERT_EQ(rig.post(R"({"model":"m","conversation":"conv_d","instructions":"turn one",)"
                     R"("input":[{"role":"developer","content":"only now"},{"role":"user","content":"one"}]})")
                .status,
            200u);
  ASSERT_EQ(rig.post(R"({"model":"m","conversation":"conv_d","input":"two"})").status, 200u);
  const auto sent = rig.upstream.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(testing::chat_lines(json_of(sent[0].body)),
            (std::vector<std::string>{"system:turn one", "system:answer in French", "user:hello", "system:be brief",
                                      "system:only now", "user:one"}));
  EXPECT_EQ(testing::chat_lines(json_of(sent[1].body)),
            (std::vector<std::string>{"system:answer in French", "user:hello", "system:be brief", "system:only now",
                                      "user:one", "assistant:ok", "user:two"}));
}

// Two turns of one conversation at once: the one that ends later adds its
// own messages to the history as the other left it, so that the model
// sees both turns later, and an item of either sent back with an edit
// under its id is held by the history (not a duplicate). One turn is held
// at the upstream until the other has ended; each case has a blocking and
// a streamed turn. A history ending in a call that neither turn answers
// loses that call in both translations: the turn's own messages still go in.
TEST(Conversations, ATurnThatEndsLaterKeepsTheTurnsThatEndedMeanwhile) {
  struct Case {
    const char* name;
    bool held_streamed;  // the held turn streams; the other is of the other kind
    bool pending_call;   // the history ends in a call the turns do not answer
  };
  const Case cases[] = {
      {"blocking turn held", false, false},
      {"streamed turn held", true, false},
      {"after a call left unanswered", false, true},
  };
  const auto reply = [](bool streamed, const std::string& text) {
    return streamed ? FakeReply::sse({R"({"choices":[{"delta":{"content":")" + text + R"("}}]})"})
                    : FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":")" +
                                               text + R"("}}]})");
  };
  const auto turn = [](bool streamed, const std::string& input) {
    return R"({"model":"m","conversation":"conv_t","stream":)" + std::string(streamed ? "true" : "false") +
           R"(,"input":)" + input + "}";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig;
    ASSERT_EQ(rig.request("POST", "/v1/conversations", R"({"id":"conv_t"})").status, 200u);
    std::vector<std::string> before;
    if (c.pending_call) {
      rig.upstream.push(FakeReply::json(
          200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,)"
               R"("tool_calls":[{"id":"call_w","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})"));
      ASSERT_EQ(rig.post(R"({"model":"m","conversation":"conv_t","input":"turn-W",)"
                         R"("tools":[{"type":"function","name":"f"}]})")
                    .status,
                200u);
      before = {"user:turn-W"};  // its call goes unanswered: dropped
    }
    const std::size_t sent = rig.upstream.requests().size();
    FakeReply held = reply(c.held_streamed, "answer-X");
    held.gate = std::make_shared<testing::FakeGate>();
    rig.upstream.push(held);
    rig.upstream.push(reply(!c.held_streamed, "answer-Y"));

    testing::TestResponse x;
    std::thread x_turn([&] { x = rig.post(turn(c.held_streamed, R"("turn-X")")); });
    const bool x_sent = rig.upstream.wait_for_requests(sent + 1);
    const testing::TestResponse y =
        x_sent ? rig.post(turn(!c.held_streamed, R"([{"id":"msg_y","type":"message","role":"user","content":"Y-fact"},)"
                                                 R"({"role":"user","content":"turn-Y"}])"))
               : testing::TestResponse{};
    held.gate->open();
    x_turn.join();
    ASSERT_TRUE(x_sent);
    ASSERT_EQ(y.status, 200u) << y.body;
    ASSERT_EQ(x.status, 200u) << x.body;
    ASSERT_EQ(rig.upstream.requests().size(), sent + 2);

    rig.upstream.push(reply(false, "answer-Z"));
    ASSERT_EQ(rig.post(turn(false, R"("turn-Z")")).status, 200u);
    std::vector<std::string> want = before;
    for (const char* line : {"user:Y-fact", "user:turn-Y", "assistant:answer-Y", "user:turn-X", "assistant:answer-X",
                             "user:turn-Z"}) {
      want.emplace_back(line);
    }
    EXPECT_EQ(testing::chat_lines(json_of(rig.upstream.requests().back().body)), want);

    // Y's item sent back as it was and with an edit, under its id.
    rig.upstream.push(reply(false, "ok"));
    const auto edited = rig.post(turn(false, R"([{"id":"msg_y","type":"message","role":"user","content":"Y-fact"},)"
                                             R"({"id":"msg_y","type":"message","role":"user","content":"Y-fact, edited"}])"));
    EXPECT_EQ(edited.status, 200u) << edited.body;
  }
}

TEST(Conversations, RefusedItemsCreateNothing) {
  GatewayRig rig;
  ASSERT_EQ(rig.request("POST", "/v1/conversations", R"({"id":"conv_kept","items":[{"role":"user","content":"a"}]})")
                .status,
            200u);
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"id":"conv_r","items":[{"role":"user","content":"hi"},{"type":"item_reference","id":"msg_none"}]})",
       R"({"error":{"code":"invalid_request_error","message":"Item with id 'msg_none' not found.","param":"items",)"
       R"("type":"invalid_request_error"}})"},
      {R"({"id":"conv_r","items":[{"role":"user","content":"hi"},{"type":"compaction","encrypted_content":"!"}]})",
       R"({"error":{"code":"invalid_request_error","message":"Compaction item at items[1] cannot be read: its )"
       R"(encrypted_content is not base64.","param":"items","type":"invalid_request_error"}})"},
      {R"({"id":"conv_r","items":"hi"})",
       R"({"error":{"code":"invalid_request_error","message":"Invalid type for 'items': expected an array.",)"
       R"("param":"items","type":"invalid_request_error"}})"},
      // A refusal under an id in use leaves that conversation as it was.
      {R"({"id":"conv_kept","items":[{"type":"item_reference","id":"msg_none"}]})",
       R"({"error":{"code":"invalid_request_error","message":"Item with id 'msg_none' not found.","param":"items",)"
       R"("type":"invalid_request_error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = rig.request("POST", "/v1/conversations", c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, c.error);
  }
  EXPECT_FALSE(rig.sessions().conversation_exists("conv_r"));
  EXPECT_FALSE(rig.sessions().get_conversation_info("conv_r").has_value());
  EXPECT_EQ(rig.request("GET", "/v1/conversations/conv_r").status, 404u);
  EXPECT_EQ(rig.sessions().get_conversation_items("conv_kept").size(), 1u);
  EXPECT_EQ(rig.sessions().get_conversation("conv_kept")->size(), 1u);
  EXPECT_EQ(rig.sessions().sizes().conversations, 1u);
}

TEST(Conversations, HalfStoredConversationsExistAndDelete) {
  GatewayRig rig;
  const std::uint64_t before = unix_now_secs();
  rig.sessions().save_conversation("conv_h", {});
  rig.sessions().append_conversation_items("conv_i", {json_of(R"({"id":"a"})")});
  // Made by their first use: that time and no metadata.
  for (const char* id : {"conv_h", "conv_i"}) {
    SCOPED_TRACE(id);
    const json::Value got = json_of(rig.request("GET", std::string("/v1/conversations/") + id).body);
    EXPECT_EQ(got.size(), 4u) << got;
    EXPECT_GE(got["created_at"].get<std::uint64_t>(), before);
    EXPECT_LE(got["created_at"].get<std::uint64_t>(), unix_now_secs());
    EXPECT_EQ(got["metadata"], json::Value::object());
  }
  // Later saves keep the info a conversation has.
  rig.sessions().save_conversation_info("conv_j", {5, json_of(R"({"k":"v"})")});
  rig.sessions().save_conversation("conv_j", {});
  rig.sessions().append_conversation_items("conv_j", {json_of(R"({"id":"b"})")});
  EXPECT_EQ(rig.request("GET", "/v1/conversations/conv_j").body,
            R"({"created_at":5,"id":"conv_j","metadata":{"k":"v"},"object":"conversation"})");
  EXPECT_EQ(rig.request("GET", "/v1/conversations/conv_h/items").status, 200u);
  EXPECT_EQ(json_of(rig.request("GET", "/v1/conversations/conv_i/items").body)["first_id"], "a");
  for (const char* id : {"conv_h", "conv_i"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rig.request("DELETE", std::string("/v1/conversations/") + id).status, 200u);
    EXPECT_EQ(rig.request("DELETE", std::string("/v1/conversations/") + id).status, 404u);
    EXPECT_FALSE(rig.sessions().get_conversation_info(id).has_value());
  }
}

}  // namespace
}  // namespace morlith::handlers
