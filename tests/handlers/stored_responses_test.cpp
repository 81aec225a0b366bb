// The stored-response routes: GET as JSON or replayed as events, DELETE and
// cancel, over HTTP through the route table with the fake upstream behind
// the background jobs.
#include "handlers/stored_responses.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "handlers/gateway_rig.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/stream_lifecycle.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::handlers {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::GatewayRig;
using testing::json_of;

using testing_support::StreamEvent;

std::vector<StreamEvent> parse_events(const std::string& body) { return testing_support::events_of(body); }

std::vector<StreamEvent> parse_events(const std::vector<SseEvent>& events) {
  std::vector<StreamEvent> out;
  for (const SseEvent& e : events) out.push_back({e.event, json_of(e.data)});
  return out;
}

// A stored answer with one message, as the gateway writes it.
json::Value hi_response() {
  return testing_support::response_fixture(
      "resp_hi", "completed",
      json_of(R"([{"type":"message","id":"msg_1","role":"assistant","status":"completed",)"
              R"("content":[{"type":"output_text","text":"Hi","annotations":[],"logprobs":[]}]}])"));
}

std::string blocking_text_reply(std::string_view text) {
  return std::string(R"({"choices":[{"index":0,"message":{"role":"assistant","content":")") + std::string(text) +
         R"("}}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// ---- The replay ----

TEST(StoredResponses, ReplayOfOneMessageAndItsStartingPoints) {
  GatewayRig rig;
  rig.sessions().save_response("resp_hi", hi_response());

  auto r = rig.request("GET", "/v1/responses/resp_hi?stream=true");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  const auto events = parse_events(r.body);
  ASSERT_EQ(events.size(), 8u) << r.body;
  const char* names[] = {"response.created",          "response.output_item.added", "response.content_part.added",
                         "response.output_text.delta", "response.output_text.done",  "response.content_part.done",
                         "response.output_item.done",  "response.completed"};
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].name, names[i]);
    EXPECT_EQ(events[i].data["type"], names[i]);
    EXPECT_EQ(events[i].data["sequence_number"], i + 1);
    EXPECT_FALSE(events[i].data.contains("obfuscation"));
  }
  // The stored object as it was in progress.
  json::Value started = hi_response();
  started["status"] = "in_progress";
  started["output"] = json::Value::array();
  started["completed_at"] = nullptr;
  EXPECT_EQ(events[0].data["response"], started);
  EXPECT_EQ(json::to_string(events[1].data["item"]),
            R"({"content":[],"id":"msg_1","role":"assistant","status":"in_progress","type":"message"})");
  EXPECT_EQ(events[1].data["output_index"], 0);
  EXPECT_EQ(json::to_string(events[2].data["part"]), R"({"annotations":[],"logprobs":[],"text":"","type":"output_text"})");
  // The data line exactly as sent, keys sorted.
  EXPECT_NE(r.body.find("event: response.output_text.delta\ndata: "
                        R"({"content_index":0,"delta":"Hi","item_id":"msg_1","logprobs":[],"output_index":0,)"
                        R"("sequence_number":4,"type":"response.output_text.delta"})"
                        "\n\n"),
            std::string::npos);
  EXPECT_EQ(events[4].data["text"], "Hi");
  EXPECT_EQ(events[5].data["part"], hi_response()["output"][0]["content"][0]);
  EXPECT_EQ(events[6].data["item"], hi_response()["output"][0]);
  EXPECT_EQ(events[7].data["response"], hi_response());

  auto tail = parse_events(rig.request("GET", "/v1/responses/resp_hi?stream=true&starting_after=6").body);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].name, "response.output_item.done");
  EXPECT_EQ(tail[0].data["sequence_number"], 7);
  EXPECT_EQ(tail[1].data["sequence_number"], 8);
  for (std::string_view after : {"8", "9", "18446744073709551615"}) {
    SCOPED_TRACE(after);
    auto none = rig.request("GET", "/v1/responses/resp_hi?stream=true&starting_after=" + std::string(after));
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.body, "");
  }
}

TEST(StoredResponses, ReplayOfEveryItemKind) {
  const json::Value stored = testing_support::response_fixture("resp_k", "failed", json_of(
      R"([{"type":"message","id":"m1","content":[{"type":"refusal","refusal":"no"},)"
      R"({"type":"output_text","text":"yes","annotations":[],"logprobs":[]},)"
      R"({"type":"output_text","text":"","annotations":[],"logprobs":[]}]},)"
      R"({"type":"reasoning","id":"r1","summary":[{"type":"summary_text","text":"not read"}],)"
      R"("content":[{"type":"summary_text","text":"a"},{"type":"reasoning_text","text":"b"},{"type":"other","text":"c"}]},)"
      R"({"type":"function_call","id":"fc1","call_id":"c1","name":"f","arguments":"{\"x\":1}","status":"completed"},)"
      R"({"type":"function_call","id":"fc2","call_id":"c2","name":"g","arguments":""},)"
      R"({"type":"mcp_call","id":"mcp1","status":"completed"},)"
      R"(7])"));
  const auto events = parse_events(replay_events(stored, true));
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  const std::vector<std::string> want = {
      "response.created",
      // the message: a refusal part, a text part, an empty text part (no delta)
      "response.output_item.added",
      "response.content_part.added", "response.content_part.done",
      "response.content_part.added", "response.output_text.delta", "response.output_text.done",
      "response.content_part.done",
      "response.content_part.added", "response.output_text.done", "response.content_part.done",
      "response.output_item.done",
      // the reasoning item: two text parts read, the third part's type is not
      "response.output_item.added",
      "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
      "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
      "response.output_item.done",
      "response.output_item.added", "response.function_call_arguments.delta",
      "response.function_call_arguments.done", "response.output_item.done",
      "response.output_item.added", "response.output_item.done",
      "response.output_item.added", "response.output_item.done",
      "response.output_item.added", "response.output_item.done",
      "response.failed"};
  ASSERT_EQ(names, want);
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].data["sequence_number"], i + 1);
    EXPECT_EQ(events[i].data["obfuscation"], "relay_replay");
  }
  EXPECT_EQ(events[0].data["response"]["status"], "in_progress");
  EXPECT_EQ(json::to_string(events[0].data["response"]["output"]), "[]");
  EXPECT_EQ(events[2].data["part"], stored["output"][0]["content"][0]);  // not a text part: as it stands
  EXPECT_EQ(events[5].data["content_index"], 1);
  EXPECT_EQ(events[5].data["delta"], "yes");
  EXPECT_EQ(events[9].data["text"], "");
  // A reasoning item keeps its content when added, with an empty summary;
  // each text part is a summary part with its delta.
  EXPECT_EQ(events[12].data["item"]["content"], stored["output"][1]["content"]);
  EXPECT_EQ(json::to_string(events[12].data["item"]["summary"]), "[]");
  EXPECT_EQ(events[12].data["item"]["status"], "in_progress");
  EXPECT_EQ(events[14].data["delta"], "a");
  EXPECT_EQ(events[18].data["delta"], "b");
  // A summary delta's content_index is 0, whichever part it came from, as
  // in a live stream.
  EXPECT_EQ(events[14].data["content_index"], 0);
  EXPECT_EQ(events[18].data["content_index"], 0);
  EXPECT_EQ(events[18].data["summary_index"], 1);
  EXPECT_EQ(json::to_string(events[20].data["part"]), R"({"text":"b","type":"summary_text"})");
  EXPECT_EQ(events[21].data["item"], stored["output"][1]);
  EXPECT_EQ(events[22].data["item"]["arguments"], "");
  EXPECT_EQ(json::to_string(events[23].data),
            R"({"delta":"{\"x\":1}","item_id":"fc1","obfuscation":"relay_replay","output_index":2,)"
            R"("sequence_number":24,"type":"response.function_call_arguments.delta"})");
  EXPECT_EQ(events[24].data["arguments"], R"({"x":1})");
  EXPECT_EQ(events[25].data["item"], stored["output"][2]);
  EXPECT_EQ(events[30].data["item"], 7);  // not an object: copied as it is
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  EXPECT_EQ(events.back().data["response"], stored);
}

// Whatever the stored object lacks, the replay is the object in progress,
// then the object as stored, in the event its status names.
TEST(StoredResponses, ReplayOfObjectsWithoutOutput) {
  struct Case {
    std::string_view stored;
    std::string_view last_event;
    std::string_view id;  // in the created event: the stored one, else a placeholder
    std::string_view model;
  };
  const Case cases[] = {
      {R"({"id":"resp_1","model":"m"})", "response.completed", "resp_1", "m"},
      {R"({"id":5,"output":{}})", "response.completed", "resp_unknown", "unknown"},
      {R"("just text")", "response.completed", "resp_unknown", "unknown"},
      {R"({"output":[],"status":"incomplete"})", "response.incomplete", "resp_unknown", "unknown"},
      {R"({"id":"resp_2","model":"m","status":"failed"})", "response.failed", "resp_2", "m"},
      {R"({"id":"resp_3","model":"m","status":"cancelled"})", "response.completed", "resp_3", "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto events = parse_events(replay_events(json_of(c.stored), false));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "response.created");
    EXPECT_EQ(events[0].data["response"]["id"], c.id);
    EXPECT_EQ(events[0].data["response"]["model"], c.model);
    EXPECT_EQ(events[0].data["response"]["status"], "in_progress");
    EXPECT_EQ(events[1].name, c.last_event);
    EXPECT_EQ(events[1].data["response"], json_of(c.stored));
  }
}

// A background response streamed back while it is still being answered
// is followed to its end: the replay is of what it became, in the event
// its status names; one deleted meanwhile ends the stream without events.
TEST(StoredResponses, StreamedReplayOfAnUnfinishedResponseFollowsIt) {
  enum class End { kAnswered, kCancelled, kDeleted };
  struct Case {
    std::string_view name;
    End end;
    std::string_view last_event;
    std::string_view status;
  };
  const Case cases[] = {
      {"answered", End::kAnswered, "response.completed", "completed"},
      // A cancelled response has no event of its own: it closes as completed.
      {"cancelled", End::kCancelled, "response.completed", "cancelled"},
      {"deleted", End::kDeleted, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig;
    if (c.end == End::kAnswered) {
      FakeReply slow = FakeReply::json(200, blocking_text_reply("late answer"));
      slow.head_delay = 300ms;
      rig.upstream.push(slow);
    } else {
      rig.upstream.push(FakeReply::hang());
    }
    auto created = rig.post(R"({"model":"m","input":"hi","background":true})");
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string id = json_of(created.body)["id"];
    ASSERT_TRUE(rig.upstream.wait_for_requests(1));
    ASSERT_EQ(rig.sessions().response_status(id), "in_progress");

    testing::TestResponse replay;
    std::thread reader([&] { replay = rig.request("GET", "/v1/responses/" + id + "?stream=true"); });
    std::this_thread::sleep_for(150ms);  // the replay is waiting by now
    if (c.end == End::kCancelled) {
      EXPECT_EQ(rig.request("POST", "/v1/responses/" + id + "/cancel").status, 200u);
    } else if (c.end == End::kDeleted) {
      EXPECT_EQ(rig.request("DELETE", "/v1/responses/" + id).status, 200u);
    }
    reader.join();

    ASSERT_EQ(replay.status, 200u);
    const auto events = parse_events(replay.body);
    if (c.end == End::kDeleted) {
      EXPECT_TRUE(events.empty()) << replay.body;
      continue;
    }
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(testing_support::stream_lifecycle(events));
    EXPECT_EQ(events.back().name, c.last_event);
    EXPECT_EQ(events.back().data["response"]["status"], c.status);
    EXPECT_EQ(events.back().data["response"], *rig.sessions().get_response(id));
    if (c.end == End::kAnswered) {
      ASSERT_EQ(events.back().data["response"]["output"].size(), 1u);
      EXPECT_NE(replay.body.find(R"("delta":"late answer")"), std::string::npos);
    }
  }
}

// A followed response that nothing answers any more ends the replay at
// once with what is stored: one stored in progress by a run that is gone,
// and a streamed one whose client left (stored "incomplete" as the stream
// goes), which then reads as any finished response does and can be
// continued.
TEST(StoredResponses, AFollowedReplayEndsOnceNothingAnswersTheResponse) {
  {
    SCOPED_TRACE("left in progress");
    GatewayRig rig;
    json::Value orphan = hi_response();
    orphan["status"] = "in_progress";
    orphan["output"] = json::Value::array();
    rig.sessions().save_response("resp_hi", orphan);
    auto replay = rig.get("/v1/responses/resp_hi?stream=true");
    const auto events = parse_events(replay.body);
    ASSERT_EQ(events.size(), 2u) << replay.body;
    EXPECT_EQ(events.back().data["response"], orphan);
  }
  SCOPED_TRACE("streamed, its client gone");
  GatewayRig rig;
  FakeReply first_only = FakeReply::sse({R"({"choices":[{"index":0,"delta":{"content":"par"}}]})"}, false);
  first_only.end = FakeReply::End::kHang;
  rig.upstream.push(first_only);
  testing::TestConnection stream(rig.server->port());
  const std::string body = R"({"model":"m","input":"hi","stream":true})";
  stream.send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(stream.read_header().status, 200u);
  std::optional<std::string> first_text = stream.read_chunks_until("response.output_text.delta");
  ASSERT_TRUE(first_text.has_value());
  std::string seen = std::move(*first_text);
  const std::string id = parse_events(seen)[0].data["response"]["id"];
  ASSERT_EQ(rig.sessions().response_status(id), "in_progress");

  testing::TestResponse replay;
  std::thread reader([&] { replay = rig.get("/v1/responses/" + id + "?stream=true"); });
  std::this_thread::sleep_for(150ms);  // the replay is following by now
  stream.close();
  reader.join();
  const auto events = parse_events(replay.body);
  ASSERT_FALSE(events.empty()) << replay.body;
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  EXPECT_EQ(events.back().name, "response.incomplete");
  const std::optional<json::Value> stored = rig.sessions().get_response(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(events.back().data["response"], *stored);
  EXPECT_EQ((*stored)["status"], "incomplete");
  EXPECT_TRUE((*stored)["completed_at"].is_null());
  EXPECT_TRUE((*stored)["incomplete_details"].is_null());

  EXPECT_EQ(json_of(rig.get("/v1/responses/" + id).body), *stored);
  auto cancel = rig.request("POST", "/v1/responses/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 409u);
  EXPECT_EQ(json_of(cancel.body)["error"]["message"],
            "Response " + id + " cannot be cancelled because it is incomplete");
  // Its turn kept its question: a turn chained on it goes on from there.
  rig.upstream.push(FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"));
  auto chained = rig.post(R"({"model":"m","input":"next","previous_response_id":")" + id + R"("})");
  EXPECT_EQ(chained.status, 200u) << chained.body;
}

// The server's stop ends a followed replay at once, not after the drain:
// "response.failed" ("the server is shutting down") over the object as stored,
// after "response.created" unless the client's starting point skips it.
TEST(StoredResponses, ShutdownEndsAFollowedReplayAtOnce) {
  struct Case {
    std::string_view query;
    std::vector<std::string_view> names;
    std::uint64_t failed_number;
  };
  const Case cases[] = {
      {"", {"response.created", "response.failed"}, 2},
      {"&starting_after=1", {"response.failed"}, 2},
      {"&starting_after=7", {"response.failed"}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    GatewayRig rig;
    rig.upstream.push(FakeReply::hang());
    auto created = rig.post(R"({"model":"m","input":"hi","background":true})");
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string id = json_of(created.body)["id"];
    ASSERT_TRUE(rig.wait_for_status(id, "in_progress"));

    testing::TestResponse replay;
    std::thread reader([&] { replay = rig.get("/v1/responses/" + id + "?stream=true" + std::string(c.query)); });
    std::this_thread::sleep_for(150ms);  // the replay is following by now
    rig.server->shutdown(std::chrono::minutes(1));
    reader.join();
    EXPECT_TRUE(rig.server->wait_stopped());  // without the drain's minute

    ASSERT_EQ(replay.status, 200u);
    const auto events = parse_events(replay.body);
    ASSERT_EQ(events.size(), c.names.size()) << replay.body;
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].name, c.names[i]);
    if (c.names.size() == 2) {
      EXPECT_TRUE(testing_support::stream_lifecycle(events));
    }
    const json::Value& failed = events.back().data;
    EXPECT_EQ(failed["sequence_number"], c.failed_number);
    EXPECT_EQ(failed["response"]["status"], "failed");
    EXPECT_EQ(json::to_string(failed["response"]["error"]),
              R"({"code":"server_error","message":"the server is shutting down"})");
    EXPECT_EQ(failed["response"]["id"], id);
    // Nothing is stored: the job still answers the response.
    EXPECT_EQ(rig.sessions().response_status(id), "in_progress");
    EXPECT_TRUE(rig.state->background_jobs->abort(id));
  }
}

// ---- GET ----

TEST(StoredResponses, GetAnswersTheStoredObjectOrARefusal) {
  GatewayRig rig;
  rig.sessions().save_response("resp_hi", hi_response());
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const std::string stored = json::to_string(hi_response());
  const Case cases[] = {
      {"/v1/responses/resp_hi", 200, stored},
      {"/v1/responses/resp_hi?stream=false&include=usage", 200, stored},
      {"/v1/responses/resp_hi?include_obfuscation=true", 200, stored},
      {"/v1/responses/resp_hi?include=web_search_call.action.sources", 200, stored},
      {"/v1/responses/resp_nope", 404,
       R"({"error":{"code":"not_found","message":"No response found with id resp_nope","param":"response_id",)"
       R"("type":"invalid_request_error"}})"},
      // The include check comes before the lookup.
      {"/v1/responses/resp_nope?include=bogus", 400,
       R"({"error":{"code":"unsupported_feature","message":"include field 'bogus' is not supported by this relay",)"
       R"("param":"include","type":"unsupported_feature"}})"},
      {"/v1/responses/resp_hi?stream=1", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"/v1/responses/resp_hi?stream=TRUE", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"/v1/responses/resp_nope?starting_after=x", 400,
       "Failed to deserialize query string: invalid digit found in string"},
      {"/v1/responses/resp_hi?include=usage&include=usage", 400,
       "Failed to deserialize query string: duplicate field `include`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = rig.request("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), c.body.starts_with("{") ? "application/json" : "text/plain; charset=utf-8");
  }
}

// ---- DELETE ----

TEST(StoredResponses, DeleteTwiceAnswers200Then404) {
  GatewayRig rig;
  rig.upstream.push(FakeReply::json(200, blocking_text_reply("hello")));
  auto created = rig.post(R"({"model":"m","input":"hi"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = json_of(created.body)["id"];
  ASSERT_EQ(rig.request("GET", "/v1/responses/" + id + "/input_items").status, 200u);

  auto first = rig.request("DELETE", "/v1/responses/" + id);
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"deleted":true,"id":")" + id + R"(","object":"response.deleted"})");
  auto second = rig.request("DELETE", "/v1/responses/" + id);
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(json_of(second.body)["error"]["message"], "No response found with id " + id);
  EXPECT_EQ(rig.request("GET", "/v1/responses/" + id).status, 404u);
  EXPECT_EQ(rig.request("GET", "/v1/responses/" + id + "/input_items").status, 404u);
}

// The delete stops the job; a job the stop does not reach in time (taken
// out of the table first, as one past its last wait would be) still saves
// nothing once its response is gone.
TEST(StoredResponses, DeleteDuringASlowBackgroundJobStaysDeleted) {
  for (const bool stop_reaches_the_job : {true, false}) {
    SCOPED_TRACE(stop_reaches_the_job ? "stopped" : "not stopped");
    GatewayRig rig;
    FakeReply slow = FakeReply::json(200, blocking_text_reply("too late"));
    slow.head_delay = 400ms;
    rig.upstream.push(slow);
    auto created = rig.post(R"({"model":"m","input":"hi","background":true})");
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string id = json_of(created.body)["id"];
    ASSERT_TRUE(rig.upstream.wait_for_requests(1));
    std::shared_ptr<BackgroundJob> running;
    if (!stop_reaches_the_job) running = rig.state->background_jobs->remove(id);

    EXPECT_EQ(rig.request("DELETE", "/v1/responses/" + id).status, 200u);
    EXPECT_FALSE(rig.state->background_jobs->contains(id));
    // The upstream answers after the delete; the job must not store it.
    if (stop_reaches_the_job) {
      std::this_thread::sleep_for(700ms);
    } else {
      // The job has ended once the test holds its only handle.
      for (int i = 0; i < 2000 && running.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(running.use_count(), 1);
    }
    EXPECT_EQ(rig.request("GET", "/v1/responses/" + id).status, 404u);
    EXPECT_FALSE(rig.sessions().get_response(id).has_value());
    EXPECT_FALSE(rig.sessions().get_input_items(id).has_value());
    EXPECT_FALSE(rig.sessions().get_history(id).has_value());
  }
}

TEST(StoredResponses, DeleteDuringALiveStreamStaysDeleted) {
  GatewayRig rig;
  FakeReply slow = FakeReply::sse({R"({"choices":[{"delta":{"content":"early"}}]})",
                                   R"({"choices":[{"delta":{"content":" late"}}]})"});
  slow.body[1].delay = 400ms;
  rig.upstream.push(slow);
  testing::TestConnection c(rig.server->port());
  const std::string body = R"({"model":"m","input":"hi","stream":true})";
  c.send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  ASSERT_EQ(c.read_header().status, 200u);
  std::optional<std::string> first_text = c.read_chunks_until("response.output_text.delta");
  ASSERT_TRUE(first_text.has_value());
  std::string seen = std::move(*first_text);
  const std::string id = parse_events(seen).front().data["response"]["id"];
  ASSERT_TRUE(rig.sessions().get_input_items(id).has_value());  // stored while it streams

  EXPECT_EQ(rig.request("DELETE", "/v1/responses/" + id).status, 200u);
  while (auto chunk = c.read_chunk()) seen += *chunk;
  ASSERT_TRUE(c.saw_last_chunk());
  EXPECT_EQ(parse_events(seen).back().name, "response.completed");
  // The stream's closing saves bring back neither the object nor its items.
  EXPECT_EQ(rig.request("GET", "/v1/responses/" + id).status, 404u);
  EXPECT_EQ(rig.request("GET", "/v1/responses/" + id + "/input_items").status, 404u);
  EXPECT_FALSE(rig.sessions().get_history(id).has_value());
  EXPECT_EQ(rig.sessions().sizes().histories, 0u);
}

// ---- Cancel ----

TEST(StoredResponses, CancelStopsABackgroundJobOnce) {
  GatewayRig rig;
  rig.upstream.push(FakeReply::hang());
  auto created = rig.post(R"({"model":"m","input":"hi","background":true})");
  const std::string id = json_of(created.body)["id"];
  ASSERT_TRUE(rig.upstream.wait_for_requests(1));

  auto first = rig.request("POST", "/v1/responses/" + id + "/cancel");
  ASSERT_EQ(first.status, 200u) << first.body;
  json::Value cancelled = json_of(first.body);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["id"], id);
  EXPECT_FALSE(cancelled.contains("cancelled_at"));
  EXPECT_TRUE(rig.upstream.wait_for_closed_connections(1, 5s));  // the job's call was dropped
  EXPECT_FALSE(rig.state->background_jobs->contains(id));

  auto second = rig.request("POST", "/v1/responses/" + id + "/cancel");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, R"({"error":{"code":"response_not_cancellable","message":"Response )" + id +
                             R"( cannot be cancelled because it is cancelled","type":"invalid_request_error"}})");
  EXPECT_EQ(rig.sessions().response_status(id), "cancelled");
}

// A job handle that only counts the requests to stop.
class CountedJob final : public BackgroundJob {
 public:
  void abort() override { aborts.fetch_add(1); }
  std::atomic<int> aborts{0};
};

// The cancel and the job's final save race: whichever lands first decides,
// and the client is told what is kept. The save starts a little later from
// round to round, so that each side wins some rounds; every eighth round
// holds back the save and the next one the cancel, so that both sides win
// some rounds however slow the machine is.
TEST(StoredResponses, CancelRacingTheJobsAnswerNeverOverwritesIt) {
  AppState state;
  state.session_store = std::make_shared<SessionStore>();
  SessionStore& sessions = *state.session_store;
  const json::Value answer = json_of(R"({"status":"completed","output":[{"type":"message","id":"msg_1"}]})");
  int cancelled = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string id = "resp_race" + std::to_string(round);
    sessions.save_response(id, json_of(R"({"status":"in_progress","output":[]})"));
    auto job = std::make_shared<CountedJob>();
    state.background_jobs->insert(id, job);
    std::latch go(2);
    bool answer_saved = false;
    std::thread finishing([&] {
      go.arrive_and_wait();
      if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < (round % 40) * 200) {
      }
      answer_saved = sessions.save_response_unless_cancelled(id, answer);
    });
    go.arrive_and_wait();
    if (round % 8 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const http::Response r = handle_cancel_response(state, id);
    finishing.join();
    const json::Value stored = *sessions.get_response(id);
    if (answer_saved) {
      ASSERT_EQ(stored, answer) << "round " << round;
      ASSERT_EQ(r.status, 409u) << r.body;
      EXPECT_EQ(json_of(r.body)["error"]["message"], "Response " + id + " cannot be cancelled because it is completed");
    } else {
      ++cancelled;
      ASSERT_EQ(r.status, 200u) << "round " << round << ": " << r.body;
      EXPECT_EQ(json_of(r.body), stored);
      EXPECT_EQ(stored["status"], "cancelled");
      EXPECT_EQ(job->aborts.load(), 1);
    }
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_LT(cancelled, 400);
}

TEST(StoredResponses, CancelRefusesWhatNothingCouldStop) {
  GatewayRig rig;
  struct Case {
    std::string_view stored;
    unsigned status;
    const char* message;
  };
  const Case cases[] = {
      {R"({"status":"completed"})", 409, "Response resp_c cannot be cancelled because it is completed"},
      {R"({"status":"failed"})", 409, "Response resp_c cannot be cancelled because it is failed"},
      {R"({"id":"resp_c"})", 409, "Response resp_c cannot be cancelled because it is completed"},
      {R"({"status":7})", 409, "Response resp_c cannot be cancelled because it is completed"},
      // Still running but with no background job (a streamed response):
      // nothing would stop it, so it is not reported cancelled.
      {R"({"status":"in_progress"})", 409, "Response resp_c cannot be cancelled because it has no background job to stop"},
      {R"({"status":"queued"})", 409, "Response resp_c cannot be cancelled because it has no background job to stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    rig.sessions().save_response("resp_c", json_of(c.stored));
    auto r = rig.request("POST", "/v1/responses/resp_c/cancel");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json_of(r.body)["error"]["message"], c.message);
    EXPECT_EQ(json_of(r.body)["error"]["code"], "response_not_cancellable");
    EXPECT_EQ(*rig.sessions().get_response("resp_c"), json_of(c.stored));  // unchanged
  }
  auto missing = rig.request("POST", "/v1/responses/resp_none/cancel");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(json_of(missing.body)["error"]["param"], "response_id");
}

}  // namespace
}  // namespace morlith::handlers
