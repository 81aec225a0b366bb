/*
 * Tests ChatStreamChunk::deserialize, which decodes one streamed chunk. The tests cover what it
 * keeps of choices, deltas, tool-call fragments and usage, which members it skips, and the object
 * and positional array forms it accepts. For input it rejects, they pin the exact error text with
 * line and column. The decode_chunk helper records a failed decode as a test failure and hands
 * back an empty chunk, so each case goes on to its own assertions.
 */
#include "types/chunk.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morlith {
namespace {

// A failed decode is both reported and turned into a default chunk, so the size checks that follow
// fail instead of reading a missing value.
ChatStreamChunk decode_chunk(std::string_view text) {
  auto chunk = ChatStreamChunk::deserialize(text);
  EXPECT_TRUE(chunk.has_value()) << (chunk ? "" : chunk.error().to_string());
  return chunk ? std::move(*chunk) : ChatStreamChunk{};
}

// An empty content string stays present as "" and is kept apart from an absent one. The null
// logprobs and finish_reason, and the unread id, object, created and model, leave nothing behind.
TEST(ChatStreamChunkDecode, OpeningChunkWithRoleAndEmptyContent) {
  const auto chunk = decode_chunk(
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})");
  ASSERT_EQ(chunk.choices.size(), 1u);
  const ChatDelta& d = chunk.choices[0].delta;
  EXPECT_EQ(d.role, "assistant");
  EXPECT_EQ(d.content, "");
  EXPECT_FALSE(d.reasoning_content);
  EXPECT_FALSE(d.tool_calls);
  EXPECT_FALSE(chunk.choices[0].finish_reason);
  EXPECT_FALSE(chunk.usage);
}

// An empty choices array is accepted. A prompt_tokens_details whose only member is null still
// gives a present, empty CachedTokenDetails, and a prompt_cache_hit_tokens of 0 stays a present
// zero.
TEST(ChatStreamChunkDecode, FinalUsageChunk) {
  const auto chunk = decode_chunk(
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
      R"("completion_tokens_details":{"reasoning_tokens":3},"prompt_cache_hit_tokens":0,)"
      R"("prompt_cache_miss_tokens":7,"prompt_tokens_details":{"cached_tokens":null}}})");
  EXPECT_TRUE(chunk.choices.empty());
  ASSERT_TRUE(chunk.usage);
  ChatUsage want;
  want.prompt_tokens = 10;
  want.completion_tokens = 5;
  want.total_tokens = 15;
  want.completion_tokens_details = TokenDetails{3};
  want.prompt_cache_hit_tokens = 0;
  want.prompt_cache_miss_tokens = 7;
  want.prompt_tokens_details = CachedTokenDetails{};
  EXPECT_EQ(*chunk.usage, want);
}

TEST(ChatStreamChunkDecode, DeltaMembers) {
  struct Case {
    std::string_view name;
    std::string_view delta;  // the value of "delta"
    ChatDelta want;
  };
  // The fragment's index is left at its default, which these cases expect to equal the index 0 in
  // the input.
  DeltaToolCall fragment;
  fragment.function = DeltaFunction{std::nullopt, "{"};
  DeltaToolCall as_object;
  // An arguments value that is not a string is turned into compact JSON text with sorted keys. For
  // example, { "b" : [true, null], "a" : 1 } becomes {"a":1,"b":[true,null]}.
  as_object.function = DeltaFunction{std::nullopt, R"({"a":1,"b":[true,null]})"};
  DeltaToolCall as_array;
  as_array.function = DeltaFunction{std::nullopt, "[1,2]"};
  DeltaToolCall as_number;
  as_number.function = DeltaFunction{std::nullopt, "5"};
  DeltaToolCall opening;
  opening.index = 2;
  opening.id = "call_1";
  opening.function = DeltaFunction{"get_weather", ""};
  const Case cases[] = {
      {"empty object: all absent", "{}", {}},
      {"nulls are absent", R"({"role":null,"content":null,"reasoning_content":null,"tool_calls":null})", {}},
      {"reasoning under another name is skipped", R"({"reasoning":"think","reasoning_content":"r"})",
       {std::nullopt, std::nullopt, "r", std::nullopt}},
      {"escapes decoded", R"({"content":"a\nb\u00e9\"\ud83d\ude00"})", {std::nullopt, "a\nb\u00e9\"\U0001F600", std::nullopt, std::nullopt}},
      {"arguments fragment only", R"({"tool_calls":[{"index":0,"function":{"arguments":"{"}}]})",
       {std::nullopt, std::nullopt, std::nullopt, std::vector{fragment}}},
      {"arguments as a JSON object: its compact text, keys sorted",
       R"({"tool_calls":[{"index":0,"function":{"arguments":{ "b" : [true, null], "a" : 1 }}}]})",
       {std::nullopt, std::nullopt, std::nullopt, std::vector{as_object}}},
      {"arguments as a JSON array", R"({"tool_calls":[{"index":0,"function":{"arguments":[1, 2]}}]})",
       {std::nullopt, std::nullopt, std::nullopt, std::vector{as_array}}},
      {"arguments as a number", R"({"tool_calls":[{"index":0,"function":{"arguments":5}}]})",
       {std::nullopt, std::nullopt, std::nullopt, std::vector{as_number}}},
      {"tool call opening, type skipped",
       R"({"tool_calls":[{"index":2,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]})",
       {std::nullopt, std::nullopt, std::nullopt, std::vector{opening}}},
      {"empty tool-call list", R"({"tool_calls":[]})", {std::nullopt, std::nullopt, std::nullopt, std::vector<DeltaToolCall>{}}},
      {"positional delta", R"(["assistant","hi"])", {"assistant", "hi", std::nullopt, std::nullopt}},
      {"positional delta, all four", R"([null,"hi","r",[[2,"call_1",["get_weather",""]]]])",
       {std::nullopt, "hi", "r", std::vector{opening}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each delta text is spliced into {"choices":[{"delta":...}]}, so a case only varies the
    // delta.
    const auto chunk = decode_chunk(R"({"choices":[{"delta":)" + std::string(c.delta) + "}]}");
    ASSERT_EQ(chunk.choices.size(), 1u);
    EXPECT_EQ(chunk.choices[0].delta, c.want);
  }
}

// The table counts choices and notes whether usage is present. A positional chunk is [choices,
// usage] and a positional choice is [delta, finish_reason], so [[],[1,2,3]] gives a usage decoded
// from three numbers. A key is matched after its escapes are decoded.
TEST(ChatStreamChunkDecode, ChunkShapesThatDecode) {
  struct Case {
    std::string_view text;
    std::size_t choices;
    bool usage;
  };
  const Case cases[] = {
      // Whitespace of the four JSON kinds around the value.
      {" \t\r\n{\"choices\":[]}\n\r\t ", 0, false},
      // An unknown key may repeat; a known one may follow it.
      {R"({"x":1,"x":{"y":[true,null]},"choices":[{"delta":{}},{"delta":{}}]})", 2, false},
      {R"({"choices":[],"usage":null})", 0, false},
      // Positional forms of the chunk and the choice.
      {R"([[[{},"stop"]]])", 1, false},
      {R"([[],[1,2,3]])", 0, true},
      {R"([[],null])", 0, false},
      // A key spelled with an escape is still the key.
      {R"({"cho\u0069ces":[]})", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto chunk = decode_chunk(c.text);
    EXPECT_EQ(chunk.choices.size(), c.choices);
    EXPECT_EQ(chunk.usage.has_value(), c.usage);
  }
}

// Values the decoder skips may nest 300 arrays deep, both at chunk level and inside a choice, and
// the content next to them is still read.
TEST(ChatStreamChunkDecode, SkippedValuesAreNotDepthLimited) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const auto chunk = decode_chunk(R"({"logprobs":)" + deep + R"(,"choices":[{"delta":{"content":"x"},"extra":)" + deep +
                               "}]}");
  ASSERT_EQ(chunk.choices.size(), 1u);
  EXPECT_EQ(chunk.choices[0].delta.content, "x");
}

// Choices and tool-call fragments keep their input order; fragments are not sorted by their index.
TEST(ChatStreamChunkDecode, FinishReasonAndOrderKept) {
  const auto chunk = decode_chunk(
      R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"},{"delta":{"tool_calls":[)"
      R"({"index":1,"id":"b"},{"index":0,"id":"a"}]},"finish_reason":"tool_calls"}]})");
  ASSERT_EQ(chunk.choices.size(), 2u);
  EXPECT_EQ(chunk.choices[0].finish_reason, "stop");
  EXPECT_EQ(chunk.choices[1].finish_reason, "tool_calls");
  const auto& calls = *chunk.choices[1].delta.tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].index, 1u);
  EXPECT_EQ(calls[0].id, "b");
  EXPECT_EQ(calls[1].index, 0u);
  EXPECT_EQ(calls[1].id, "a");
}

// 18446744073709551615 is 2^64−1, the largest 64-bit unsigned value, and it decodes exactly. One
// more is rejected as a floating point value in the failure table.
TEST(ChatStreamChunkDecode, LargestIndex) {
  const auto chunk = decode_chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615}]}}]})");
  EXPECT_EQ(chunk.choices[0].delta.tool_calls->at(0).index, 18446744073709551615u);
}

TEST(ChatStreamChunkDecode, FailuresWithMessageAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      // The chunk itself.
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
       "missing field `choices` at line 1 column 68"},
      {R"({"error":{"message":"rate limited","code":429}})", "missing field `choices` at line 1 column 47"},
      {R"({"choices":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"choices":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"("data")", "invalid type: string \"data\", expected struct ChatStreamChunk at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"choices":[]} x)", "trailing characters at line 1 column 16"},
      {R"({"choices":[]}{})", "trailing characters at line 1 column 15"},
      {R"({"choices":[],"choices":[]})", "duplicate field `choices` at line 1 column 23"},
      {R"([])", "invalid length 0, expected struct ChatStreamChunk with 2 elements at line 1 column 2"},
      {R"([[],null,1])", "trailing characters at line 1 column 10"},
      {R"({"logprobs":[1,],"choices":[]})", "trailing comma at line 1 column 16"},
      // A choice.
      {R"({"choices":[5]})", "invalid type: integer `5`, expected struct ChatStreamChoice at line 1 column 13"},
      {R"({"choices":[{"index":0,"finish_reason":"stop"}]})", "missing field `delta` at line 1 column 46"},
      {R"({"choices":[{"delta":{},"delta":{}}]})", "duplicate field `delta` at line 1 column 31"},
      {R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct ChatDelta at line 1 column 25"},
      {R"({"choices":[{"delta":{},"finish_reason":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 41"},
      {R"({"choices":[[{}]]})",
       "invalid length 1, expected struct ChatStreamChoice with 2 elements at line 1 column 16"},
      // A delta.
      {R"({"choices":[{"delta":{"content":[{"type":"text","text":"x"}]}}]})",
       "invalid type: sequence, expected a string at line 1 column 32"},
      {R"({"choices":[{"delta":{"role":true}}]})",
       "invalid type: boolean `true`, expected a string at line 1 column 33"},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", "invalid type: map, expected a sequence at line 1 column 35"},
      {R"({"choices":[{"delta":["assistant"]}]})",
       "invalid length 1, expected struct ChatDelta with 4 elements at line 1 column 34"},
      {R"({"choices":[{"delta":{"content":"a\q"}}]})", "invalid escape at line 1 column 36"},
      // A tool-call fragment.
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}}]})", "missing field `index` at line 1 column 46"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
       "invalid value: integer `-1`, expected usize at line 1 column 47"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 48"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1e2}]}}]})",
       "invalid type: floating point `100.0`, expected usize at line 1 column 48"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})",
       "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 65"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
       "invalid type: string \"0\", expected usize at line 1 column 48"},
      {R"({"choices":[{"delta":{"tool_calls":[3]}}]})",
       "invalid type: integer `3`, expected struct DeltaToolCall at line 1 column 37"},
      {R"({"choices":[{"delta":{"tool_calls":[[]]}}]})",
       "invalid length 0, expected struct DeltaToolCall with 3 elements at line 1 column 38"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":"f"}]}}]})",
       "invalid type: string \"f\", expected struct DeltaFunction at line 1 column 61"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{"a":}}}]}}]})",
       "expected value at line 1 column 77"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":["f","a",1]}]}}]})",
       "trailing characters at line 1 column 68"},
      // The usage.
      {R"({"choices":[],"usage":1})", "invalid type: integer `1`, expected struct ChatUsage at line 1 column 23"},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
       "missing field `total_tokens` at line 1 column 63"},
      // Positions count lines and the bytes of the last line.
      {"{\n  \"choices\": [\n    {\"delta\": 5}\n  ]\n}",
       "invalid type: integer `5`, expected struct ChatDelta at line 3 column 15"},
  };
  // Every case must fail, and its message is compared in full, including the position.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto chunk = ChatStreamChunk::deserialize(c.text);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().to_string(), c.want);
  }
}

}  // namespace
}  // namespace morlith
