#include "stream/chunks.hpp"

#include <gtest/gtest.h>

namespace morlith {
namespace {

StreamState fresh() {
  StreamState s;
  s.message_id = "msg_1";
  s.reasoning_id = "rsn_1";
  s.sequence = 1;  // "response.created" went out
  return s;
}

std::vector<std::string> feed(StreamState& s, std::initializer_list<std::string_view> datas) {
  std::vector<SseEvent> out;
  for (auto d : datas) EXPECT_EQ(handle_stream_data(s, d, out), ChunkStep::kContinue) << d;
  std::vector<std::string> texts;
  for (auto& e : out) texts.push_back(e.data);
  return texts;
}

TEST(ChunkTranslation, ReasoningThenTextAnnouncesEachItemOnce) {
  StreamState s = fresh();
  auto events = feed(s, {R"({"choices":[{"delta":{"reasoning_content":"Let "}}]})",
                         R"({"choices":[{"delta":{"reasoning_content":""}}]})",
                         R"({"choices":[{"delta":{"reasoning_content":"me"}}]})",
                         R"({"choices":[{"delta":{"role":"assistant","content":"Hi"}}]})"});
  const std::vector<std::string> want = {
      R"({"item":{"id":"rsn_1","status":"in_progress","summary":[],"type":"reasoning"},"output_index":0,"sequence_number":2,"type":"response.output_item.added"})",
      R"({"item_id":"rsn_1","output_index":0,"part":{"text":"","type":"summary_text"},"sequence_number":3,"summary_index":0,"type":"response.reasoning_summary_part.added"})",
      R"({"content_index":0,"delta":"Let ","item_id":"rsn_1","output_index":0,"sequence_number":4,"summary_index":0,"type":"response.reasoning_summary_text.delta"})",
      R"({"content_index":0,"delta":"me","item_id":"rsn_1","output_index":0,"sequence_number":5,"summary_index":0,"type":"response.reasoning_summary_text.delta"})",
      R"({"item":{"content":[],"id":"msg_1","role":"assistant","status":"in_progress","type":"message"},"output_index":1,"sequence_number":6,"type":"response.output_item.added"})",
      R"({"content_index":0,"item_id":"msg_1","output_index":1,"part":{"annotations":[],"logprobs":[],"text":"","type":"output_text"},"sequence_number":7,"type":"response.content_part.added"})",
      R"({"content_index":0,"delta":"Hi","item_id":"msg_1","logprobs":[],"output_index":1,"sequence_number":8,"type":"response.output_text.delta"})",
  };
  EXPECT_EQ(events, want);
  EXPECT_EQ(s.reasoning_text, "Let me");
  EXPECT_EQ(s.assistant_text, "Hi");
}

TEST(ChunkTranslation, ReasoningAfterTextTakesTheNextIndex) {
  StreamState s = fresh();
  auto events = feed(s, {R"({"choices":[{"delta":{"content":"A"}}]})",
                         R"({"choices":[{"delta":{"reasoning_content":"R","content":"B"}}]})"});
  ASSERT_EQ(events.size(), 7u);
  EXPECT_NE(events[0].find(R"("output_index":0)"), std::string::npos);  // message item
  EXPECT_NE(events[3].find(R"("type":"reasoning")"), std::string::npos);
  EXPECT_NE(events[3].find(R"("output_index":1)"), std::string::npos);  // reasoning comes second
  EXPECT_NE(events[4].find(R"("output_index":1)"), std::string::npos);
  EXPECT_NE(events[5].find(R"("output_index":1)"), std::string::npos);
  EXPECT_NE(events[6].find(R"("delta":"B")"), std::string::npos);
  EXPECT_NE(events[6].find(R"("output_index":0)"), std::string::npos);  // text keeps its index
  EXPECT_EQ(s.message_index, 0u);
  EXPECT_EQ(s.reasoning_index, 1u);
}

TEST(ChunkTranslation, ToolCallsUsageAndSilentChunks) {
  StreamState s = fresh();
  auto events = feed(s, {
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"exec_","arguments":"{\"c"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"command","arguments":"md\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":5,"id":"call_b"}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
      "",
  });
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(s.tool_calls.size(), 2u);
  EXPECT_EQ(s.tool_calls[0], (ToolCallAccum{"call_a", "exec_command", R"({"cmd":1})"}));
  EXPECT_EQ(s.tool_calls[5], (ToolCallAccum{"call_b", "", ""}));
  ASSERT_TRUE(s.usage.has_value());
  EXPECT_EQ(s.usage->prompt_tokens, 10u);
  EXPECT_FALSE(s.message_started);

  std::vector<SseEvent> out;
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
    EXPECT_EQ(s.done, c.step == ChunkStep::kDone);
    if (c.step == ChunkStep::kFailed) {
      ASSERT_TRUE(s.stream_error.has_value());
      EXPECT_EQ(s.stream_error->substr(0, c.error_prefix.size()), c.error_prefix);
    }
    EXPECT_TRUE(out.empty());
  }
}

TEST(EscapeControls, WritesControlBytesAsHex) {
  EXPECT_EQ(escape_controls("a\nb\x1b\x7f" "c"), "a\\x0ab\\x1b\\x7f" "c");
}

}  // namespace
}  // namespace morlith
