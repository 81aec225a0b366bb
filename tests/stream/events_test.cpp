/*
 * Tests EventWriter, which stamps each streamed event from a counter the caller owns and appends
 * it to the caller's vector as an SseEvent with a name and one line of JSON data. Each test checks
 * the exact wire text: members in sorted key order, escaped newlines, and event numbers one past
 * the counter. It covers the response-level events, tool-call items built by
 * translate::tool_call_item, and the full run of events for a reasoning item and for a message
 * item. A second writer built on the same counter and vector continues the same numbering.
 */
#include "stream/events.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/json_text.hpp"
#include "translate/tool_call_item.hpp"

namespace morlith {
namespace {

using testing::json_of;

// Every event takes the next number of the stream's counter, wherever the
// counter stood, and reads as one line of data on the wire.
TEST(EventWriter, NumbersEveryEventFromTheCounter) {
  // The counter starts at 0 and the first event is numbered 1, so the writer adds one before
  // stamping each event.
  std::uint32_t seq = 0;
  std::vector<SseEvent> out;
  // The writer works on the caller's counter rather than a copy: the change to seq made between
  // the two calls shows up in the second event, and the writer's increment shows up in seq.
  EventWriter w(seq, out);
  // The newline in the text leaves as the two characters \n, which keeps the data on one line.
  w.item_added(0, {{"id", "x"}, {"text", "a\nb"}});
  seq = 41;
  w.text_delta(0, "x", "a\nb");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event, "response.output_item.added");
  // Members appear in sorted key order at every level (item, output_index, sequence_number, type,
  // and id before text inside the item).
  EXPECT_EQ(out[0].data,
            R"({"item":{"id":"x","text":"a\nb"},"output_index":0,"sequence_number":1,"type":"response.output_item.added"})");
  // The counter stood at 41, so the next event is 41 + 1 = 42.
  EXPECT_NE(out[1].data.find(R"("sequence_number":42)"), std::string::npos) << out[1].data;
  EXPECT_EQ(seq, 42u);
  // The wire form is an event line, a data line, then a blank line.
  EXPECT_EQ(out[0].to_wire(), "event: response.output_item.added\ndata: " + out[0].data + "\n\n");
}

// Each response-level event carries the object's text as it stands; the
// finished one is named by the object's status.
TEST(EventWriter, ResponseEventsCarryTheWholeObject) {
  // The escaped newline inside the object checks that the response text is embedded as given, not
  // parsed and rewritten.
  const std::string object = R"({"id":"resp_1","output":["a\nb"],"status":"s"})";
  struct Case {
    std::string_view name;
    // A plain function pointer, which each captureless lambda below converts to.
    void (*call)(EventWriter&, std::string_view);
  };
  // finished() picks the event name from the status it is given; "cancelled" still yields
  // response.completed.
  const Case cases[] = {
      {"response.created", [](EventWriter& w, std::string_view r) { w.created(r); }},
      {"response.in_progress", [](EventWriter& w, std::string_view r) { w.in_progress(r); }},
      {"response.completed", [](EventWriter& w, std::string_view r) { w.completed(r); }},
      {"response.incomplete", [](EventWriter& w, std::string_view r) { w.incomplete(r); }},
      {"response.failed", [](EventWriter& w, std::string_view r) { w.failed(r); }},
      {"response.completed", [](EventWriter& w, std::string_view r) { w.finished("completed", r); }},
      {"response.incomplete", [](EventWriter& w, std::string_view r) { w.finished("incomplete", r); }},
      {"response.failed", [](EventWriter& w, std::string_view r) { w.finished("failed", r); }},
      {"response.completed", [](EventWriter& w, std::string_view r) { w.finished("cancelled", r); }},
  };
  // Every case runs both without and with the writer's third constructor argument.
  for (const bool obfuscation : {false, true}) {
    // Starting at 6 gives the first event 7, so case i is numbered 7 + i.
    std::uint32_t seq = 6;
    std::vector<SseEvent> out;
    EventWriter w(seq, out, obfuscation);
    for (const Case& c : cases) c.call(w, object);
    ASSERT_EQ(out.size(), std::size(cases));
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(std::to_string(i) + (obfuscation ? " obfuscated" : ""));
      EXPECT_EQ(out[i].event, cases[i].name);
      // With the flag set, a member whose value is relay_replay comes first, ahead of response in
      // key order; without it the data is only response, sequence_number and type.
      EXPECT_EQ(out[i].data, std::string("{") + (obfuscation ? R"("obfuscation":"relay_replay",)" : "") +
                                 R"("response":)" + object + R"(,"sequence_number":)" + std::to_string(7 + i) +
                                 R"(,"type":")" + std::string(cases[i].name) + R"("})");
    }
  }
}

// A tool call is announced in progress (empty arguments) and completed as
// the item; the gateway's own names become their items.
TEST(EventWriter, StreamedCallsMapTheGatewayOwnNames) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view in_progress;
    std::string_view completed;
  };
  // The name is matched case-sensitively: apply_patch becomes an exec_command function_call, but
  // Apply_Patch is kept. local_computer gives a computer_call with id prefix cc_; unparsable
  // arguments yield action {"type":"unknown"}, while a JSON array is kept as the action.
  // local_mcp_call gives an mcp_tool_call: server_label comes from "server" (a non-string
  // server_label is ignored, leaving remote_mcp), the name comes from "name" or "tool" and
  // otherwise is unknown, object arguments are re-serialised with sorted keys, a string argument
  // is quoted, and anything unparsable becomes "{}".
  const Case cases[] = {
      {"apply_patch", R"({"cmd":"x"})",
       R"({"arguments":"","call_id":"c1","id":"fc_c1","name":"exec_command","status":"in_progress","type":"function_call"})",
       R"({"arguments":"{\"cmd\":\"x\"}","call_id":"c1","id":"fc_c1","name":"exec_command","status":"completed","type":"function_call"})"},
      {"Apply_Patch", "{}",
       R"({"arguments":"","call_id":"c1","id":"fc_c1","name":"Apply_Patch","status":"in_progress","type":"function_call"})",
       R"({"arguments":"{}","call_id":"c1","id":"fc_c1","name":"Apply_Patch","status":"completed","type":"function_call"})"},
      {"local_computer", "not json",
       R"({"action":{"type":"unknown"},"call_id":"c1","id":"cc_c1","status":"in_progress","type":"computer_call"})",
       R"({"action":{"type":"unknown"},"call_id":"c1","id":"cc_c1","status":"completed","type":"computer_call"})"},
      {"local_computer", "[1,\"a\"]",
       R"({"action":[1,"a"],"call_id":"c1","id":"cc_c1","status":"in_progress","type":"computer_call"})",
       R"({"action":[1,"a"],"call_id":"c1","id":"cc_c1","status":"completed","type":"computer_call"})"},
      {"local_mcp_call", "{oops",
       R"({"arguments":"","call_id":"c1","id":"mcp_c1","name":"unknown","server_label":"remote_mcp","status":"in_progress","type":"mcp_tool_call"})",
       R"({"arguments":"{}","call_id":"c1","id":"mcp_c1","name":"unknown","server_label":"remote_mcp","status":"completed","type":"mcp_tool_call"})"},
      {"local_mcp_call", R"({"server_label":7,"server_url":"http://x","tool":"t"})",
       R"({"arguments":"","call_id":"c1","id":"mcp_c1","name":"t","server_label":"remote_mcp","status":"in_progress","type":"mcp_tool_call"})",
       R"({"arguments":"{}","call_id":"c1","id":"mcp_c1","name":"t","server_label":"remote_mcp","status":"completed","type":"mcp_tool_call"})"},
      {"local_mcp_call", R"({"server":"fs","name":"read","arguments":{"path":"a","b":[1]}})",
       R"({"arguments":"","call_id":"c1","id":"mcp_c1","name":"read","server_label":"fs","status":"in_progress","type":"mcp_tool_call"})",
       R"({"arguments":"{\"b\":[1],\"path\":\"a\"}","call_id":"c1","id":"mcp_c1","name":"read","server_label":"fs","status":"completed","type":"mcp_tool_call"})"},
      {"local_mcp_call", R"({"server":"fs","arguments":"raw"})",
       R"({"arguments":"","call_id":"c1","id":"mcp_c1","name":"unknown","server_label":"fs","status":"in_progress","type":"mcp_tool_call"})",
       R"({"arguments":"\"raw\"","call_id":"c1","id":"mcp_c1","name":"unknown","server_label":"fs","status":"completed","type":"mcp_tool_call"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.arguments));
    // The call id c1 sets call_id, and the id is formed from a prefix plus c1.
    auto item = translate::tool_call_item("c1", c.name, std::string(c.arguments), translate::kStreamedCalls);
    std::uint32_t seq = 0;
    std::vector<SseEvent> out;
    // tool_call() writes at least the added and done events and returns the completed item. Only
    // the first and last events are checked.
    const json::Value completed = EventWriter(seq, out).tool_call(0, item);
    ASSERT_GE(out.size(), 2u);
    // The announced item carries empty arguments for function and MCP calls, while a computer call
    // already carries its action.
    EXPECT_EQ(json::to_string(json_of(out.front().data)["item"]), c.in_progress);
    EXPECT_EQ(json::to_string(json_of(out.back().data)["item"]), c.completed);
    EXPECT_EQ(json::to_string(completed), c.completed);
  }
}

// The reasoning and message items from their announcement to their done
// event, byte for byte: the announced reasoning item has an empty summary
// (and no summary index), a text delta carries empty logprobs, the closed
// reasoning item holds its text as reasoning_text content and as its
// summary, a text part its annotations and logprobs.
TEST(EventWriter, OpensAndClosesEachItemWithItsParts) {
  // Starting at 3, the first event below is numbered 4.
  std::uint32_t seq = 3;
  std::vector<SseEvent> out;
  EventWriter w(seq, out);
  // The three reasoning calls yield six events: item added, summary part added, text delta, text
  // done, part done and item done.
  w.reasoning_added(0, "rsn_1");
  w.reasoning_delta(0, "rsn_1", "why");
  const json::Value reasoning = w.reasoning_done(0, "rsn_1", "why");
  // The three message calls also yield six events, from index 10 to 15.
  w.message_added(1, "msg_1");
  w.text_delta(1, "msg_1", "Hi");
  const json::Value message = w.message_done(1, "msg_1", "Hi");
  // A second writer on the same counter and vector continues at 16; its flag adds the relay_replay
  // member to both deltas.
  EventWriter obfuscated(seq, out, true);
  obfuscated.summary_delta(2, "r", 0, "x");
  obfuscated.text_delta(3, "m", "y");
  const std::string want[] = {
      R"({"item":{"id":"rsn_1","status":"in_progress","summary":[],"type":"reasoning"},"output_index":0,"sequence_number":4,"type":"response.output_item.added"})",
      R"({"item_id":"rsn_1","output_index":0,"part":{"text":"","type":"summary_text"},"sequence_number":5,"summary_index":0,"type":"response.reasoning_summary_part.added"})",
      R"({"content_index":0,"delta":"why","item_id":"rsn_1","output_index":0,"sequence_number":6,"summary_index":0,"type":"response.reasoning_summary_text.delta"})",
      R"({"item_id":"rsn_1","output_index":0,"sequence_number":7,"summary_index":0,"text":"why","type":"response.reasoning_summary_text.done"})",
      R"({"item_id":"rsn_1","output_index":0,"part":{"text":"why","type":"summary_text"},"sequence_number":8,"summary_index":0,"type":"response.reasoning_summary_part.done"})",
      R"({"item":{"content":[{"text":"why","type":"reasoning_text"}],"id":"rsn_1","status":"completed","summary":[{"text":"why","type":"summary_text"}],"type":"reasoning"},"output_index":0,"sequence_number":9,"type":"response.output_item.done"})",
      R"({"item":{"content":[],"id":"msg_1","role":"assistant","status":"in_progress","type":"message"},"output_index":1,"sequence_number":10,"type":"response.output_item.added"})",
      R"({"content_index":0,"item_id":"msg_1","output_index":1,"part":{"annotations":[],"logprobs":[],"text":"","type":"output_text"},"sequence_number":11,"type":"response.content_part.added"})",
      R"({"content_index":0,"delta":"Hi","item_id":"msg_1","logprobs":[],"output_index":1,"sequence_number":12,"type":"response.output_text.delta"})",
      R"({"content_index":0,"item_id":"msg_1","logprobs":[],"output_index":1,"sequence_number":13,"text":"Hi","type":"response.output_text.done"})",
      R"({"content_index":0,"item_id":"msg_1","output_index":1,"part":{"annotations":[],"logprobs":[],"text":"Hi","type":"output_text"},"sequence_number":14,"type":"response.content_part.done"})",
      R"({"item":{"content":[{"annotations":[],"logprobs":[],"text":"Hi","type":"output_text"}],"id":"msg_1","role":"assistant","status":"completed","type":"message"},"output_index":1,"sequence_number":15,"type":"response.output_item.done"})",
      R"({"content_index":0,"delta":"x","item_id":"r","obfuscation":"relay_replay","output_index":2,"sequence_number":16,"summary_index":0,"type":"response.reasoning_summary_text.delta"})",
      R"({"content_index":0,"delta":"y","item_id":"m","logprobs":[],"obfuscation":"relay_replay","output_index":3,"sequence_number":17,"type":"response.output_text.delta"})",
  };
  ASSERT_EQ(out.size(), std::size(want));
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].data, want[i]);
  }
  // The values returned by the done calls equal the standalone item builders, so callers can use
  // either.
  EXPECT_EQ(json::to_string(reasoning), json::to_string(reasoning_item_json("rsn_1", "why")));
  EXPECT_EQ(json::to_string(message), json::to_string(message_item_json("msg_1", "Hi")));
}

}  // namespace
}  // namespace morlith
