// The image-description path: the body built from the chat messages and
// the answers, JSON and streamed, over HTTP with a fake vision service.
#include "responses/vlm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "handlers/gateway_rig.hpp"
#include "support/chat_lines.hpp"
#include "support/json_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/log_capture.hpp"
#include "support/response_members.hpp"
#include "support/stream_lifecycle.hpp"

namespace morlith::handlers {
namespace {

using responses::build_vlm_body;
using testing::FakeReply;
using testing::GatewayRig;
using testing::json_of;
using testing::kImageInput;

// Builds a ChatMessage whose content is parsed from JSON text, so one case can give a plain JSON
// string, a list of parts, or a non-text value such as 5 or null.
ChatMessage message(std::string role, std::string_view content_json) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = json_of(content_json);
  return m;
}

// The image used throughout. It is compared byte for byte with the body sent to the vision
// service, and its payload is searched for to prove it never reaches the chat upstream.
constexpr std::string_view kPng = "data:image/png;base64,iVBORw0KGgo=";

// These cases pin how build_vlm_body chooses its two values. Messages are read newest first and
// only user messages count. The image and the prompt are each taken from the newest message that
// supplies one, so they may come from different messages. The prompt falls back to "Describe the
// image." and the image to "". In a string, the data:image URL runs to the end of its word ("old"
// + png + "old" gives png + "old") and the text before it is trimmed. A text-only message such as
// " keep me " is kept untrimmed.
TEST(BuildVlmBody, NewestSourceOfEachValueWins) {
  struct Case {
    std::string_view name;
    std::vector<ChatMessage> messages;
    std::string image;
    std::string prompt;
  };
  const std::string png(kPng);
  const Case cases[] = {
      {"no user message", {message("system", R"("be brief")"), message("assistant", R"("data:image/png;x")")},
       "", "Describe the image."},
      {"question and data URL", {message("user", "\"  what is this? " + png + "  \"")}, png, "what is this?"},
      {"only a data URL, older text",
       {message("user", R"(" keep me ")"), message("user", "\"" + png + "\"")}, png, " keep me "},
      {"only a data URL", {message("user", "\"" + png + "\"")}, png, "Describe the image."},
      {"plain-text data URL is never the prompt", {message("user", R"("data:text/plain,hello")")}, "",
       "Describe the image."},
      {"image part newest, text part older",
       {message("user", R"([{"type":"text","text":"older question"}])"),
        message("user", "[{\"type\":\"image_url\",\"image_url\":{\"url\":\"" + png + "\"}}]")},
       png, "older question"},
      {"first parts win within a list",
       {message("user", R"([{"type":"image_url","image_url":{"url":"u1"}},{"type":"image_url","image_url":{"url":"u2"}},)"
                        R"({"type":"text","text":"t1"},{"type":"text","text":"t2"},{"type":7,"text":"x"}])")},
       "u1", "t1"},
      {"image part without a url string stays empty",
       {message("user", R"([{"type":"image_url","image_url":"u"},{"type":"text","text":"q"}])")}, "", "q"},
      {"newest message first",
       {message("user", "\"old " + png + "old\""), message("user", R"("new question")")}, png + "old",
       "new question"},
      {"other roles never read",
       {message("user", R"("ask")"), message("assistant", "\"answer " + png + "\""),
        message("system", R"("sys")")},
       "", "ask"},
      {"other content ignored", {message("user", "5"), message("user", "null")}, "", "Describe the image."},
  };
  // The whole body is compared as serialized JSON, so both members must always be present, even
  // when the image is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = build_vlm_body(c.messages);
    EXPECT_EQ(json::to_string(body), json::to_string(json::Value{{"image_url", c.image}, {"prompt", c.prompt}}));
  }
}

// With a clock that moves on at every reading.
GatewayRig vlm_rig() {
  // The counter lives in a shared_ptr, so every copy of the lambda reads and bumps one value. Each
  // call returns 1000, then 1001, and so on, which makes completed_at strictly later than
  // created_at in the streamed test.
  return GatewayRig([](AppState& s) {
    // The endpoint has no leading slash; the base URL join must still give the target
    // /v1/coding_plan/vlm.
    s.vision_endpoint = "v1/coding_plan/vlm";
    s.vision_model = "vision-1";
    s.vision_api_key = "sk-vision";
    s.clock = [seconds = std::make_shared<std::atomic<std::uint64_t>>(1000)] { return (*seconds)++; };
  });
}

// With a vision service set and an image in the input, the request goes only to the vision
// service. Its answer is wrapped as a completed response named after vision_model, although
// model_map would map the requested model to "deep-up".
TEST(ImageDescription, JsonAnswerIsACompletedResponse) {
  GatewayRig rig([](AppState& s) {
    s.vision_endpoint = "v1/coding_plan/vlm";
    s.vision_model = "vision-1";
    s.vision_api_key = "sk-vision";
    s.model_map = {{"gpt-x", "deep-up"}};
  });
  // Here the join itself must add the slash between base and endpoint; the streamed test passes a
  // base that ends in one.
  rig.state->vision_upstream_url = rig.vision.url();  // no trailing slash
  // Members other than "content" in the vision reply are ignored.
  rig.vision.push(FakeReply::json(200, R"({"content":"a red square","extra":1})"));
  testing_support::LogCapture capture("morlith=info");
  // Background is asked for, but the description is answered at once: background comes back false
  // and no job is queued.
  auto r = rig.post(std::string(R"({"model":"gpt-x","background":true,"temperature":0.5,"conversation":"conv_v",)") +
                    R"("input":)" + std::string(kImageInput) + "}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");

  const auto sent = rig.vision.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/coding_plan/vlm");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-vision");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // Only the two members from build_vlm_body are sent. Model, temperature and instructions from
  // the request do not reach the vision service.
  EXPECT_EQ(sent[0].body, R"({"image_url":"data:image/png;base64,iVBORw0KGgo=","prompt":"what is this"})");
  EXPECT_TRUE(rig.upstream.requests().empty());

  json::Value object = json_of(r.body);
  const std::string id = object["id"];
  EXPECT_TRUE(id.starts_with("resp_"));
  EXPECT_EQ(object["status"], "completed");
  EXPECT_EQ(object["background"], false);  // answered directly
  EXPECT_EQ(object["model"], "vision-1");
  EXPECT_EQ(object["temperature"], 0.5);   // the request's settings are echoed
  EXPECT_TRUE(object["error"].is_null());
  // The vision service reports no usage, so every count is zero, but the full usage shape is still
  // present.
  EXPECT_EQ(json::to_string(object["usage"]),
            R"({"input_tokens":0,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},"output_tokens":0,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})");
  EXPECT_TRUE(testing_support::required_members(object));
  ASSERT_EQ(object["output"].size(), 1u);
  const json::Value& item = object["output"][0];
  EXPECT_TRUE(std::string(item["id"]).starts_with("msg_"));
  EXPECT_EQ(json::to_string(item["content"]),
            R"([{"annotations":[],"logprobs":[],"text":"a red square","type":"output_text"}])");
  EXPECT_EQ(item["role"], "assistant");
  EXPECT_EQ(item["status"], "completed");

  EXPECT_EQ(object["conversation"]["id"], "conv_v");
  // The turn joins its conversation as any turn does: the input, then the
  // description as the assistant's answer.
  const auto conversation = rig.sessions().get_conversation_items("conv_v");
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_EQ(conversation[0]["role"], "user");
  // The stored assistant item is the very output item of the answer.
  EXPECT_EQ(conversation[1], item);

  // The stored response matches the body that was sent back byte for byte, and the input items are
  // kept as well.
  EXPECT_EQ(json::to_string(*rig.sessions().get_response(id)), r.body);
  ASSERT_TRUE(rig.sessions().get_input_items(id).has_value());
  EXPECT_EQ(rig.state->background_jobs->size(), 0u);
  // The log line carries the length of the text: "a red square" is 12 bytes.
  EXPECT_TRUE(capture.contains("\u2191 vlm done text_len=12"));
}

// Whether or not the turn is stored, a streamed description is exactly nine events in a fixed
// order. The store:false case leaves nothing in the session store; the background case is stored
// once.
TEST(ImageDescription, StreamedAnswerIsNineEvents) {
  struct Case {
    std::string_view name;
    std::string_view settings;
    bool stored;
  };
  // A background request is answered directly here, streamed when asked.
  const Case cases[] = {
      {"unstored", R"("stream":true,"store":false)", false},
      {"background", R"("stream":true,"background":true)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig = vlm_rig();
    // A base URL with a trailing slash, the other form from the JSON test.
    rig.state->vision_upstream_url = rig.vision.url("/");
    rig.vision.push(FakeReply::json(200, R"({"content":"a cat"})"));
    auto r = rig.post(std::string(R"({"model":"m",)") + std::string(c.settings) + R"(,"input":)" +
                      std::string(kImageInput) + "}");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    const auto events = testing_support::events_of(r.body);
    EXPECT_TRUE(testing_support::stream_lifecycle(events));
    std::vector<std::string> names;
    std::vector<json::Value> data;
    for (const auto& e : events) {
      names.push_back(e.name);
      data.push_back(e.data);
    }
    const std::vector<std::string> want = {"response.created",          "response.in_progress",
                                           "response.output_item.added", "response.content_part.added",
                                           "response.output_text.delta", "response.output_text.done",
                                           "response.content_part.done", "response.output_item.done",
                                           "response.completed"};
    ASSERT_EQ(names, want) << r.body;
    // Sequence numbers start at 1 and rise by one, and each event's data names the same type as
    // the event.
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(data[i]["sequence_number"], i + 1);
      EXPECT_EQ(data[i]["type"], want[i]);
    }
    // The whole description arrives in a single delta.
    EXPECT_EQ(data[4]["delta"], "a cat");
    const json::Value& completed = data[8]["response"];
    EXPECT_EQ(completed["status"], "completed");
    EXPECT_EQ(completed["model"], "vision-1");
    EXPECT_EQ(completed["output"][0]["content"][0]["text"], "a cat");
    EXPECT_EQ(completed["usage"]["total_tokens"], 0);
    // One creation time, the request's; the completion time is later.
    EXPECT_EQ(data[0]["response"]["created_at"], completed["created_at"]);
    EXPECT_GT(completed["completed_at"].get<std::uint64_t>(), completed["created_at"].get<std::uint64_t>());
    // The in_progress snapshot is identical to the created one.
    EXPECT_EQ(data[1]["response"], data[0]["response"]);
    // Usage is null until the end, then filled with zeros in the completed response.
    EXPECT_TRUE(data[0]["response"]["usage"].is_null());
    EXPECT_EQ(rig.sessions().sizes().responses, c.stored ? 1u : 0u);
    EXPECT_EQ(rig.sessions().sizes().input_items, c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(rig.sessions().response_status(completed["id"].get<std::string>()), "completed");
    }
    EXPECT_EQ(rig.state->background_jobs->size(), 0u);
  }
}

// A description is a turn like any other: a later request that names it
// as its previous response, or goes on in its conversation, reaches the
// model with it.
TEST(ImageDescription, AChainOnADescriptionCarriesItsTurn) {
  // All four pairings of chaining by previous_response_id or by conversation, and of a blocking or
  // streamed first turn.
  for (const bool conversation : {false, true}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(conversation ? "conversation, " : "previous response, ") +
                   (stream ? "streamed" : "blocking"));
      GatewayRig rig = vlm_rig();
      rig.state->vision_upstream_url = rig.vision.url();
      rig.vision.push(FakeReply::json(200, R"({"content":"a red square"})"));
      // This reply is for the chained request only; the description must not use the chat
      // upstream, as the count of one sent request shows.
      rig.upstream.push(FakeReply::json(
          200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"red"}}]})"));
      const std::string in_conversation = conversation ? R"("conversation":"conv_d",)" : "";
      auto described = rig.post(std::string(R"({"model":"m","instructions":"look closely",)") + in_conversation +
                                R"("stream":)" + (stream ? "true" : "false") + R"(,"input":)" +
                                std::string(kImageInput) + "}");
      ASSERT_EQ(described.status, 200u) << described.body;
      // For a stream, the id comes from the last event, response.completed.
      const std::string id =
          stream ? testing_support::events_of(described.body).back().data["response"]["id"].get<std::string>()
                 : json_of(described.body)["id"].get<std::string>();

      // The follow-on either repeats the same conversation member or names the described response.
      const std::string follow_on = conversation ? in_conversation : R"("previous_response_id":")" + id + R"(",)";
      auto chained = rig.post(R"({"model":"m",)" + follow_on + R"("input":"which colour?"})");
      ASSERT_EQ(chained.status, 200u) << chained.body;
      const auto sent = rig.upstream.requests();
      ASSERT_EQ(sent.size(), 1u);  // the chained turn has no new image: the usual upstream answers it
      // The chained chat holds the earlier question without its image, the description as the
      // assistant's turn, then the new input.
      const std::vector<std::string> lines = testing::chat_lines(json_of(sent[0].body));
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0], "user:what is this");  // the earlier question, without its image
      EXPECT_EQ(lines[1], "assistant:a red square");
      EXPECT_EQ(lines[2], "user:which colour?");
      EXPECT_EQ(sent[0].body.find("iVBORw0KGgo"), std::string::npos);
    }
  }
}

// Each failure comes back as plain text with the given status and a matching log line. No response
// or input items are stored. Although stream is true, no event stream is started.
TEST(ImageDescription, FailuresAreAnsweredAsTextAndStoreNothing) {
  struct Case {
    std::string_view name;
    std::optional<FakeReply> reply;  // none: nothing listens
    unsigned status;
    std::string_view body_prefix;
    std::string_view log;
  };
  const Case cases[] = {
      {"404 passed on", FakeReply::json(404, "no such model"), 404, "no such model", "vlm upstream 404: no such model"},
      {"not JSON", FakeReply::json(200, "<html>"), 500, "error decoding response body",
       "vlm parse error: error decoding response body"},
      {"refused connection", std::nullopt, 502, "error sending request for url (", "vlm upstream error: error sending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig = vlm_rig();
    if (c.reply) {
      rig.state->vision_upstream_url = rig.vision.url();
      rig.vision.push(*c.reply);
    } else {
      // A fake upstream is started only to take its URL, then destroyed, so the address points at
      // a port nothing listens on.
      std::optional<testing::FakeUpstream> gone;
      gone.emplace();
      rig.state->vision_upstream_url = gone->url();
      gone.reset();
    }
    testing_support::LogCapture capture("morlith=info");
    auto r = rig.post(std::string(R"({"model":"m","stream":true,"input":)") + std::string(kImageInput) + "}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix);
    EXPECT_TRUE(capture.contains(c.log));
    EXPECT_EQ(rig.sessions().sizes().responses, 0u);
    EXPECT_EQ(rig.sessions().sizes().input_items, 0u);
  }
}

// A 200 reply whose content is not a string, which is not an object, or which has no content
// member still completes, with empty text rather than an error.
TEST(ImageDescription, AnswerWithoutContentCompletesEmpty) {
  for (std::string_view answer : {R"({"content":5})", R"([1,2])", R"({"text":"x"})"}) {
    SCOPED_TRACE(answer);
    GatewayRig rig = vlm_rig();
    rig.state->vision_upstream_url = rig.vision.url();
    rig.vision.push(FakeReply::json(200, std::string(answer)));
    auto r = rig.post(std::string(R"({"model":"m","input":)") + std::string(kImageInput) + "}");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(json_of(r.body)["output"][0]["content"][0]["text"], "");
  }
}

}  // namespace
}  // namespace morlith::handlers
