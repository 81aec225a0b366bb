/*
 * Tests ResponsesRequest::decode in four ways: error messages with positions, defaults when fields
 * are absent, null taken as absent for optional fields, and the text, item-list and positional
 * forms of a body. It also checks that requests with byte-identical tool text share one tool list,
 * and that the list's chat_form is built once for all who share it. Failure cases are decoded
 * twice, so earlier decodes must not change the outcome for the same text.
 */
#include "types/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"

namespace morlith {
namespace {

// Each deep body adds 127 '[' after a 21-character prefix, putting the last '[' at column 148.
// There, 128 nested levels counting the outer object, the recursion limit is exceeded.
TEST(ResponsesRequestDecode, DecodeFailuresGiveMessageAndPosition) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string deep_input = R"({"model":"m","input":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string deep_tools = R"({"model":"m","tools":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // A null model fails at once even though a valid "model" follows, so a value is checked before
  // any later duplicate could replace it. The "[]" case shows that the positional form of
  // ResponsesRequest holds 30 elements.
  const Case cases[] = {
      {"{}", "missing field `model` at line 1 column 2"},
      {R"({"Model":"m"})", "missing field `model` at line 1 column 13"},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
      {R"({"model":null,"model":"b"})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"model":"m","input":null})",
       "data did not match any variant of untagged enum ResponsesInput at line 1 column 25"},
      {R"({"model":"m","input":{"type":"message"}})",
       "data did not match any variant of untagged enum ResponsesInput at line 1 column 39"},
      {R"({"model":"m","stream":null})", "invalid type: null, expected a boolean at line 1 column 26"},
      {R"({"model":"m","tools":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"model":"m","max_output_tokens":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"({"model":"m","max_output_tokens":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 36"},
      {R"({"model":"m","top_logprobs":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"model":"m","temperature":"hot"})", R"(invalid type: string "hot", expected f64 at line 1 column 32)"},
      {R"({"model":"m","metadata":{"k":5}})", "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"model":"m","metadata":[]})", "invalid type: sequence, expected a map at line 1 column 24"},
      {R"({"model":"m","include":[1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"model":"m","reasoning":"high"})",
       R"(invalid type: string "high", expected struct ReasoningConfig at line 1 column 31)"},
      {R"({"model":"m","reasoning":{"effort":"a","effort":"b"}})", "duplicate field `effort` at line 1 column 47"},
      {"[]", "invalid length 0, expected struct ResponsesRequest with 30 elements at line 1 column 2"},
      {R"({"model":"m"} x)", "trailing characters at line 1 column 15"},
      {"\"m\"", R"(invalid type: string "m", expected struct ResponsesRequest at line 1 column 3)"},
      {deep_input, "recursion limit exceeded at line 1 column 148"},
      {deep_tools, "recursion limit exceeded at line 1 column 148"},
      {R"({"model":"m","tools":[1,]})", "trailing comma at line 1 column 25"},
      {R"({"model":"m","tools":[{"a":1})", "EOF while parsing a list at line 1 column 29"},
      {R"({"model":"m",})", "trailing comma at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    for (int pass = 0; pass < 2; ++pass) {  // a text seen before fails alike
      auto r = ResponsesRequest::decode(c.body);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// Sharing follows the raw text of the tools array. b has other fields and a different order around
// the same tools text and shares with a. spaced is equal in value but differs by one space, so it
// does not share.
TEST(RequestTools, RequestsWithTheSameToolTextShareOneList) {
  const std::string tools = R"([{"type":"function","name":"f","parameters":{"type":"object"}}])";
  auto a = ResponsesRequest::decode(R"({"model":"m","tools":)" + tools + "}");
  auto b = ResponsesRequest::decode(R"({"input":"hi","tools":)" + tools + R"(,"model":"n"})");
  auto spaced = ResponsesRequest::decode(R"({"model":"m","tools":[ {"type":"function","name":"f","parameters":{"type":"object"}}]})");
  auto other = ResponsesRequest::decode(R"({"model":"m","tools":[{"type":"function","name":"g"}]})");
  ASSERT_TRUE(a && b && spaced && other);
  EXPECT_TRUE(a->tools.shares(b->tools));
  EXPECT_FALSE(a->tools.shares(spaced->tools));
  EXPECT_EQ(a->tools, spaced->tools);
  // Keys come out sorted (name, parameters, type), not in input order.
  EXPECT_EQ(json::to_string(other->tools[0]), R"({"name":"g","type":"function"})");
  EXPECT_EQ(json::to_string(a->tools[0]), R"({"name":"f","parameters":{"type":"object"},"type":"function"})");

  // The chat form is made once for the requests that share the list.
  int made = 0;
  // convert counts its calls, so made shows how many times chat_form actually built a chat form.
  auto convert = [&](const std::vector<json::Value>& values) {
    ++made;
    return std::vector<ChatTool>{ChatTool::of(values.front())};
  };
  // a and b share one list, so b's call returns the form a's call built, and made stays 1. spaced
  // has its own list and builds again.
  EXPECT_EQ(a->tools.chat_form(convert), b->tools.chat_form(convert));
  EXPECT_EQ(made, 1);
  (void)spaced->tools.chat_form(convert);
  EXPECT_EQ(made, 2);
}

// A request with only a model equals a default-constructed one with that model. This ties every
// other field's default to what decode gives when the field is absent.
TEST(ResponsesRequestDecode, DefaultsAndAbsentFields) {
  auto r = ResponsesRequest::decode(R"({"model":"gpt"})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->model, "gpt");
  EXPECT_FALSE(r->input.is_text());
  EXPECT_TRUE(r->input.items().empty());
  EXPECT_TRUE(r->tools.empty());
  EXPECT_FALSE(r->stream);
  ResponsesRequest expected;
  expected.model = "gpt";
  EXPECT_EQ(*r, expected);
}

// The body checks several rules at once. Duplicate metadata keys keep the last value. Unknown
// members, even repeated ones, and reasoning's unknown "extra" are skipped. tool_choice and store
// given as null stay absent. The integer temperature 1 reads as 1.0.
TEST(ResponsesRequestDecode, ReadsEveryFieldAndTreatsNullAsAbsent) {
  const std::string body = R"({
    "model": "m", "input": [{"role":"user","content":"hi"}, 3], "previous_response_id": "resp_1",
    "tools": [{"type":"function","name":"f"}], "stream": true, "temperature": 1, "top_p": 0.5,
    "max_output_tokens": 4294967295, "system": "s", "instructions": "i",
    "reasoning": {"effort": "high", "extra": [1]}, "tool_choice": null, "store": null,
    "metadata": {"a": "1", "a": "2"}, "truncation": "auto", "background": false,
    "conversation": {"id": "conv_1"}, "include": ["x"], "include_obfuscation": true, "max_tool_calls": 2,
    "parallel_tool_calls": false, "prompt": {"id": "p"}, "prompt_cache_key": "k",
    "prompt_cache_retention": "24h", "safety_identifier": "sid", "service_tier": "auto",
    "stream_options": {"include_usage": true}, "text": {"format": {"type": "text"}}, "top_logprobs": 0,
    "user": "u", "unknown": {"deep": [[[1]]]}, "unknown": 2
  } )";
  auto r = ResponsesRequest::decode(body);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The input list keeps the non-object entry 3 next to the message, so it has two items.
  EXPECT_EQ(r->input.items().size(), 2u);
  EXPECT_EQ(json::to_string(r->input.items()[0]), R"({"content":"hi","role":"user"})");
  EXPECT_EQ(r->previous_response_id, "resp_1");
  EXPECT_EQ(r->tools.size(), 1u);
  EXPECT_TRUE(r->stream);
  EXPECT_EQ(r->temperature, 1.0);
  EXPECT_EQ(r->top_p, 0.5);
  EXPECT_EQ(r->max_output_tokens, 4294967295u);
  EXPECT_EQ(r->system, "s");
  EXPECT_EQ(r->instructions, "i");
  ASSERT_TRUE(r->reasoning.has_value());
  EXPECT_EQ(r->reasoning->effort, "high");
  EXPECT_FALSE(r->reasoning->summary.has_value());
  EXPECT_FALSE(r->tool_choice.has_value());
  EXPECT_FALSE(r->store.has_value());
  ASSERT_TRUE(r->metadata.has_value());
  EXPECT_EQ(r->metadata->at("a"), "2");
  EXPECT_EQ(r->truncation, "auto");
  EXPECT_EQ(r->background, false);
  EXPECT_EQ(json::to_string(*r->conversation), R"({"id":"conv_1"})");
  EXPECT_EQ(r->include, std::vector<std::string>{"x"});
  EXPECT_EQ(r->include_obfuscation, true);
  EXPECT_EQ(r->max_tool_calls, 2u);
  EXPECT_EQ(r->parallel_tool_calls, false);
  EXPECT_EQ(json::to_string(*r->prompt), R"({"id":"p"})");
  EXPECT_EQ(r->prompt_cache_key, "k");
  EXPECT_EQ(r->prompt_cache_retention, "24h");
  EXPECT_EQ(r->safety_identifier, "sid");
  EXPECT_EQ(r->service_tier, "auto");
  EXPECT_EQ(json::to_string(*r->stream_options), R"({"include_usage":true})");
  EXPECT_EQ(json::to_string(*r->text), R"({"format":{"type":"text"}})");
  EXPECT_EQ(r->top_logprobs, 0u);
  EXPECT_EQ(r->user, "u");
}

TEST(ResponsesRequestDecode, InputFormsAndPositionalBodies) {
  auto text = ResponsesRequest::decode(R"({"model":"m","input":"hello"})");
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->input.is_text());
  EXPECT_EQ(text->input.text(), "hello");

  // An empty input array gives an empty item list, not text, the same as an absent input.
  auto empty = ResponsesRequest::decode(R"({"model":"m","input":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->input.is_text());
  EXPECT_TRUE(empty->input.items().empty());

  // In the positional body the first element is the model, the second the input, and the fifth
  // sets stream.
  auto positional = ResponsesRequest::decode(R"(["m", "hi", null, [], true])");
  ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
  EXPECT_EQ(positional->model, "m");
  EXPECT_EQ(positional->input.text(), "hi");
  EXPECT_TRUE(positional->stream);

  // An empty reasoning object gives a present ReasoningConfig equal to the default, not an absent
  // one.
  auto reasoning = ResponsesRequest::decode(R"({"model":"m","reasoning":{}})");
  ASSERT_TRUE(reasoning.has_value());
  ASSERT_TRUE(reasoning->reasoning.has_value());
  EXPECT_EQ(*reasoning->reasoning, ReasoningConfig{});

  // The array form of ReasoningConfig takes effort as its first element.
  auto reasoning_array = ResponsesRequest::decode(R"({"model":"m","reasoning":["low"]})");
  ASSERT_TRUE(reasoning_array.has_value());
  EXPECT_EQ(reasoning_array->reasoning->effort, "low");

  // 5 elements, plus 25 nulls, plus a final 1 make 31 elements, one more than the 30 a
  // ResponsesRequest holds. The extra element is then reported as trailing characters.
  std::string thirty_one = R"(["m",[],null,[],false)";
  for (int i = 0; i < 25; ++i) thirty_one += ",null";
  thirty_one += ",1]";
  auto extra = ResponsesRequest::decode(thirty_one);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message, "trailing characters");
}

}  // namespace
}  // namespace morlith
