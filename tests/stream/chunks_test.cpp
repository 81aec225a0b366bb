/*
 * Tests that upstream chat-completion stream chunks (JSON with choices and delta) become
 * response-style SSE events through handle_stream_data. The chunks are fed one at a time into a
 * single StreamState, which carries the sequence counter, item ids, accumulated reasoning and
 * assistant text, tool calls and usage from one call to the next. close_stream_items then finishes
 * whatever item is still open and returns the closed items. A last small check covers
 * escape_controls.
 */
#include "stream/chunks.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

// Starts a state in which one event has already been sent, so the first event a test sees carries
// sequence_number 2. The preset ids let the expected JSON name rsn_1 and msg_1.
StreamState fresh() {
  StreamState s;
  s.message_id = "msg_1";
  s.reasoning_id = "rsn_1";
  s.sequence = 1;  // "response.created" went out
  return s;
}

// Pushes each data string in order into one shared event list and expects kContinue for each; a
// failure is labelled with the offending piece. Only the data payloads are returned, so event
// names go unchecked here.
std::vector<std::string> feed(StreamState& s, std::initializer_list<std::string_view> datas) {
  std::vector<SseEvent> out;
  for (auto d : datas) EXPECT_EQ(handle_stream_data(s, d, out), ChunkStep::kContinue) << d;
  std::vector<std::string> texts;
  for (auto& e : out) texts.push_back(e.data);
  return texts;
}

// The reasoning item is closed, byte for byte, before the message is
// added.
TEST(ChunkTranslation, ReasoningThenTextAnnouncesEachItemOnce) {
  StreamState s = fresh();
  // The empty reasoning piece adds no delta event, yet the counter still runs unbroken from 2 to
  // 11.
  auto events = feed(s, {R"({"choices":[{"delta":{"reasoning_content":"Let "}}]})",
                         R"({"choices":[{"delta":{"reasoning_content":""}}]})",
                         R"({"choices":[{"delta":{"reasoning_content":"me"}}]})",
                         R"({"choices":[{"delta":{"role":"assistant","content":"Hi"}}]})"});
  // Keys appear in alphabetical order in every expected string. The message item stays open with
  // no done event, because nothing here ends the stream.
  const std::vector<std::string> want = {
      R"({"item":{"id":"rsn_1","status":"in_progress","summary":[],"type":"reasoning"},"output_index":0,"sequence_number":2,"type":"response.output_item.added"})",
      R"({"item_id":"rsn_1","output_index":0,"part":{"text":"","type":"summary_text"},"sequence_number":3,"summary_index":0,"type":"response.reasoning_summary_part.added"})",
      R"({"content_index":0,"delta":"Let ","item_id":"rsn_1","output_index":0,"sequence_number":4,"summary_index":0,"type":"response.reasoning_summary_text.delta"})",
      R"({"content_index":0,"delta":"me","item_id":"rsn_1","output_index":0,"sequence_number":5,"summary_index":0,"type":"response.reasoning_summary_text.delta"})",
      R"({"item_id":"rsn_1","output_index":0,"sequence_number":6,"summary_index":0,"text":"Let me","type":"response.reasoning_summary_text.done"})",
      R"({"item_id":"rsn_1","output_index":0,"part":{"text":"Let me","type":"summary_text"},"sequence_number":7,"summary_index":0,"type":"response.reasoning_summary_part.done"})",
      R"({"item":{"content":[{"text":"Let me","type":"reasoning_text"}],"id":"rsn_1","status":"completed","summary":[{"text":"Let me","type":"summary_text"}],"type":"reasoning"},"output_index":0,"sequence_number":8,"type":"response.output_item.done"})",
      R"({"item":{"content":[],"id":"msg_1","role":"assistant","status":"in_progress","type":"message"},"output_index":1,"sequence_number":9,"type":"response.output_item.added"})",
      R"({"content_index":0,"item_id":"msg_1","output_index":1,"part":{"annotations":[],"logprobs":[],"text":"","type":"output_text"},"sequence_number":10,"type":"response.content_part.added"})",
      R"({"content_index":0,"delta":"Hi","item_id":"msg_1","logprobs":[],"output_index":1,"sequence_number":11,"type":"response.output_text.delta"})",
  };
  EXPECT_EQ(events, want);
  EXPECT_EQ(s.reasoning_text, "Let me");
  EXPECT_EQ(s.assistant_text, "Hi");
}

// Whatever the order of the upstream's pieces, one item is open at a time
// and the output indexes ascend: reasoning that comes after its item was
// closed is only remembered, reasoning that had no item before the text or
// a call gets one of its own at the end.
TEST(ChunkTranslation, OneItemOpenAtATimeWhateverTheOrderOfThePieces) {
  // Four building blocks: two reasoning pieces, one text piece and a complete tool call at index
  // 0.
  constexpr std::string_view kR1 = R"({"choices":[{"delta":{"reasoning_content":"r1"}}]})";
  constexpr std::string_view kR2 = R"({"choices":[{"delta":{"reasoning_content":"r2"}}]})";
  constexpr std::string_view kText = R"({"choices":[{"delta":{"content":"t"}}]})";
  constexpr std::string_view kCall =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})";
  struct Case {
    std::string_view name;
    std::vector<std::string_view> pieces;
    std::string_view events;  // "+" added, "-" done, by item: R reasoning, M message, "r"/"t" a delta
    std::vector<std::string> items;  // closed items: type and text
    // Expected items_started() after closing, which is how many output indexes the reasoning and
    // message items used up.
    std::uint64_t first_tool_index;
    std::string_view remembered;  // the reasoning text
  };
  // For example, in "reasoning, call, reasoning" the r2 piece arrives after the reasoning item has
  // closed. It is only appended to the remembered text "r1r2", and the closed item keeps "r1". In
  // "call, reasoning" nothing streams, and closing emits one reasoning item holding "r1r2" with a
  // single delta.
  const Case cases[] = {
      {"reasoning, text", {kR1, kText}, "+R r -R +M t | -M", {"reasoning r1", "message t"}, 2, "r1"},
      {"reasoning, text, reasoning", {kR1, kText, kR2}, "+R r -R +M t | -M", {"reasoning r1", "message t"}, 2,
       "r1r2"},
      {"reasoning, call, reasoning", {kR1, kCall, kR2}, "+R r -R |", {"reasoning r1"}, 1, "r1r2"},
      {"reasoning and text in one delta", {R"({"choices":[{"delta":{"reasoning_content":"r1","content":"t"}}]})"},
       "+R r -R +M t | -M", {"reasoning r1", "message t"}, 2, "r1"},
      {"text, reasoning, text", {kText, kR1, kText}, "+M t t | -M +R r -R", {"message tt", "reasoning r1"}, 2, "r1"},
      {"call, reasoning", {kCall, kR1, kR2}, "| +R r -R", {"reasoning r1r2"}, 1, "r1r2"},
      {"reasoning only", {kR1, kR2}, "+R r r | -R", {"reasoning r1r2"}, 1, "r1r2"},
      {"text only", {kText}, "+M t | -M", {"message t"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState s = fresh();
    std::vector<SseEvent> out;
    for (std::string_view piece : c.pieces) {
      ASSERT_EQ(handle_stream_data(s, piece, out), ChunkStep::kContinue);
    }
    // Marks where streamed events end and the events added by close_stream_items begin.
    const std::size_t streamed = out.size();
    const std::vector<json::Value> items = close_stream_items(s, out);
    std::string seen;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i == streamed) seen += "| ";  // the stream is done
      const json::Value data = *json::parse(out[i].data);
      // Delta and part events carry no item, so they map to 'M'; that is harmless, because kind is
      // only used for the added and done events.
      const std::string item = data.contains("item") ? data["item"]["type"].get<std::string>() : "";
      const char kind = item == "reasoning" ? 'R' : 'M';
      if (out[i].event == "response.output_item.added") seen += std::string("+") + kind + " ";
      if (out[i].event == "response.output_item.done") seen += std::string("-") + kind + " ";
      if (out[i].event == "response.reasoning_summary_text.delta") seen += "r ";
      if (out[i].event == "response.output_text.delta") seen += "t ";
    }
    // When closing emitted nothing, the marker still goes at the end, which gives strings like "+R
    // r -R |".
    if (streamed == out.size()) seen += "| ";
    // Drops the trailing space that every token adds.
    seen.pop_back();
    EXPECT_EQ(seen, c.events);
    // Output indexes ascend with the announcements, and each closed item is
    // the one its done event carried.
    std::uint64_t next_index = 0;
    std::vector<std::string> done_items;
    for (const SseEvent& e : out) {
      const json::Value data = *json::parse(e.data);
      if (e.event == "response.output_item.added") {
        // The n-th added event must carry output_index n, counting from 0.
        EXPECT_EQ(data["output_index"], next_index++);
      }
      // Items are serialized so they can be compared as strings with what close_stream_items
      // returned.
      if (e.event == "response.output_item.done") done_items.push_back(json::to_string(data["item"]));
    }
    std::vector<std::string> described;
    ASSERT_EQ(items.size(), done_items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(json::to_string(items[i]), done_items[i]);
      const std::string type = items[i]["type"];
      // A reasoning item is described by its first summary text and a message by its first content
      // text.
      described.push_back(type + " " + items[i][type == "reasoning" ? "summary" : "content"][0]["text"].get<std::string>());
    }
    EXPECT_EQ(described, c.items);
    EXPECT_EQ(s.items_started(), c.first_tool_index);
    // Every reasoning piece is remembered, in arrival order.
    EXPECT_EQ(s.reasoning_text, c.remembered);
  }
}

TEST(ChunkTranslation, ToolCallsUsageAndSilentChunks) {
  StreamState s = fresh();
  // Pieces for the same index are concatenated, so "exec_" plus "command" gives the name and the
  // argument fragments join into {"cmd":1}. An empty id does not replace "call_a". Entries are
  // keyed by the upstream index, so index 5 makes the second entry rather than a sixth. Empty
  // choices and the empty data string are accepted without output.
  auto events = feed(s, {
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"exec_","arguments":"{\"c"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"command","arguments":"md\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":5,"id":"call_b"}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
      "",
  });
  // Tool calls are only accumulated in state, so no event is sent and no message is started.
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(s.tool_calls.size(), 2u);
  EXPECT_EQ(s.tool_calls[0], (ToolCallAccum{"call_a", "exec_command", R"({"cmd":1})"}));
  EXPECT_EQ(s.tool_calls[5], (ToolCallAccum{"call_b", "", std::nullopt}));
  // Arguments that never arrived come out as "{}". The call is made on a copy, so the stored entry
  // is left unchanged.
  EXPECT_EQ(ToolCallAccum(s.tool_calls[5]).take_arguments(), "{}");
  ASSERT_TRUE(s.usage.has_value());
  // The later usage block replaces the earlier one: 10 rather than 1.
  EXPECT_EQ(s.usage->prompt_tokens, 10u);
  EXPECT_FALSE(s.message_started);

  std::vector<SseEvent> out;
  // A later non-empty id overwrites the stored one.
  EXPECT_EQ(handle_stream_data(s, R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_z"}]}}]})", out),
            ChunkStep::kContinue);
  EXPECT_EQ(s.tool_calls[0].id, "call_z");
}

TEST(ChunkTranslation, DoneMarkerAndUndecodableData) {
  struct Case {
    std::string_view data;
    ChunkStep step;
    std::string_view error_prefix;
  };
  // The marker is matched after trimming surrounding whitespace, including ideographic and
  // no-break spaces. Any trailing text makes the chunk fail, blank data fails as a JSON parse
  // error, and an error object fails for lacking choices.
  const Case cases[] = {
      {"[DONE]", ChunkStep::kDone, ""},
      {" \t[DONE]\r\n", ChunkStep::kDone, ""},
      {"\u3000[DONE]\u00a0", ChunkStep::kDone, ""},
      {"[DONE] x", ChunkStep::kFailed, "invalid upstream stream chunk: "},
      {"   ", ChunkStep::kFailed, "invalid upstream stream chunk: EOF while parsing a value"},
      {R"({"error":{"message":"overloaded"}})", ChunkStep::kFailed,
       "invalid upstream stream chunk: missing field `choices`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    StreamState s = fresh();
    std::vector<SseEvent> out;
    EXPECT_EQ(handle_stream_data(s, c.data, out), c.step);
    // done is set only by the marker, never by a failure.
    EXPECT_EQ(s.done, c.step == ChunkStep::kDone);
    if (c.step == ChunkStep::kFailed) {
      ASSERT_TRUE(s.stream_error.has_value());
      // Only the prefix is compared, since the rest comes from the parser's message.
      EXPECT_EQ(s.stream_error->substr(0, c.error_prefix.size()), c.error_prefix);
    }
    // Neither the marker nor a failure emits an event.
    EXPECT_TRUE(out.empty());
  }
}

TEST(EscapeControls, WritesControlBytesAsHex) {
  // Each control byte, including DEL, becomes \x followed by two lowercase hex digits. The literal
  // is split before "c" because in C++ a hex escape would otherwise absorb the c into \x7fc.
  EXPECT_EQ(escape_controls("a\nb\x1b\x7f" "c"), "a\\x0ab\\x1b\\x7f" "c");
}

}  // namespace
}  // namespace morlith
