/*
 * Tests ChatResponse::deserialize on JSON text in four groups: a typical reply, shapes that decode
 * (including positional arrays), usage counts with and without their optional members, and failing
 * inputs whose error text gives a message and a line and column. decode_reply wraps deserialize
 * for inputs meant to decode. with_usage and counts build the input text and the expected usage
 * values. Each table of cases runs under SCOPED_TRACE, so a failure names the text that caused it.
 */
#include "types/reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morlith {
namespace {

// A failed decode is recorded by EXPECT_TRUE with the error's text, and the test keeps going. A
// default ChatResponse is returned so the caller's checks fail on values instead of dereferencing
// an empty result.
ChatResponse decode_reply(std::string_view text) {
  auto reply = ChatResponse::deserialize(text);
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().to_string());
  return reply ? std::move(*reply) : ChatResponse{};
}

// A reply whose usage object is `usage`.
std::string with_usage(std::string_view usage) { return R"({"choices":[],"usage":)" + std::string(usage) + "}"; }

// Only the three required counts are set and every optional member stays empty, so comparing
// against a decoded usage also checks that those members were absent.
ChatUsage counts(std::uint32_t in, std::uint32_t out, std::uint32_t total) {
  ChatUsage u;
  u.prompt_tokens = in;
  u.completion_tokens = out;
  u.total_tokens = total;
  return u;
}

// The members not checked here (id, object, created, model, logprobs, finish_reason,
// system_fingerprint) are present to show they are accepted next to the checked ones.
TEST(ChatResponseDecode, TypicalReply) {
  const auto reply = decode_reply(
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hi","reasoning_content":"think",)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"("logprobs":null,"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21},"system_fingerprint":"x"})");
  // This is an ASSERT, so choices[0] below is only read when exactly one choice came back.
  ASSERT_EQ(reply.choices.size(), 1u);
  const ChatMessage& m = reply.choices[0].message;
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.content, json::Value("Hi"));
  EXPECT_EQ(m.reasoning_content, "think");
  // tool_calls is optional and must hold a value before it is dereferenced and indexed by key.
  ASSERT_TRUE(m.tool_calls);
  ASSERT_EQ(m.tool_calls->size(), 1u);
  EXPECT_EQ((*m.tool_calls)[0]["function"]["name"], "f");
  EXPECT_EQ(reply.usage, counts(9, 12, 21));
}

// The cases cover a missing or null usage, whitespace around the value, and a repeated unknown
// key. They also cover positional forms: the reply as an array of choices then usage, a choice as
// an array holding its message, and a message array starting with its role.
TEST(ChatResponseDecode, ShapesThatDecode) {
  struct Case {
    std::string_view text;
    std::size_t choices;
    bool usage;
  };
  // "[]" fails in the failure table, expecting 2 elements, while "[[]]" decodes here, so
  // positional trailing members may be left out but choices may not.
  const Case cases[] = {
      {R"({"choices":[]})", 0, false},
      {R"({"choices":[],"usage":null})", 0, false},
      {R"({"choices":[{"message":{"role":"assistant"}},{"message":["assistant",null,null,null,null,null]}]})", 2,
       false},
      {"\n\t {\"choices\":[]} \r\n", 0, false},
      {R"({"x":1,"x":2,"choices":[]})", 0, false},
      {R"([[],null])", 0, false},
      {R"([[]])", 0, false},
      {R"([[[{"role":"tool"}]],[1,2,3]])", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto reply = decode_reply(c.text);
    EXPECT_EQ(reply.choices.size(), c.choices);
    EXPECT_EQ(reply.usage.has_value(), c.usage);
  }
}

// The positional cases fix the member order of the details: TokenDetails{4} is reasoning_tokens 4,
// and CachedTokenDetails{7, 8} is cached_tokens 7 then cache_write_tokens 8.
TEST(ChatUsageDecode, MembersAndTheirAbsence) {
  struct Case {
    std::string_view usage;
    ChatUsage want;
  };
  // all sets each of the seven usage members. The keyed case below lists them out of order, and
  // cache_write_tokens before cached_tokens, yet still decodes to all.
  ChatUsage all = counts(1, 2, 3);
  all.completion_tokens_details = TokenDetails{4};
  all.prompt_cache_hit_tokens = 5;
  all.prompt_cache_miss_tokens = 6;
  all.prompt_tokens_details = CachedTokenDetails{7, 8};
  // Details given as an empty object, or with every member null, decode to present but default
  // details. Details given as null leave the optional empty instead.
  ChatUsage empty_details = counts(1, 2, 3);
  empty_details.completion_tokens_details = TokenDetails{};
  empty_details.prompt_tokens_details = CachedTokenDetails{};
  // A zero prompt_cache_hit_tokens that is present differs from one that is absent, so the
  // optional is set to 0 here and not left empty.
  ChatUsage zeros = counts(0, 0, 0);
  zeros.prompt_cache_hit_tokens = 0;
  // The positional usage runs prompt, completion, total, completion details, cache hit, cache
  // miss, prompt details. [1,2,3] shows that trailing positions may be left out. 4294967295 is the
  // largest u32 and decodes, while 4294967296 fails in the failure table.
  const Case cases[] = {
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", counts(1, 2, 3)},
      // Totals are taken as reported.
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":99})", counts(1, 2, 99)},
      {R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_cache_hit_tokens":0})", zeros},
      {R"({"total_tokens":3,"prompt_tokens_details":{"cache_write_tokens":8,"cached_tokens":7},"completion_tokens":2,)"
       R"("prompt_cache_miss_tokens":6,"completion_tokens_details":{"reasoning_tokens":4},)"
       R"("prompt_cache_hit_tokens":5,"prompt_tokens":1})",
       all},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":{},)"
       R"("prompt_tokens_details":{"cached_tokens":null,"cache_write_tokens":null}})",
       empty_details},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":null,)"
       R"("prompt_cache_hit_tokens":null,"prompt_tokens_details":null})",
       counts(1, 2, 3)},
      // Unlisted members, repeated or spelled in another case, are skipped.
      {R"({"Prompt_Tokens":8,"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"x":[],"x":{}})",
       counts(1, 2, 3)},
      {R"({"prompt_tokens":4294967295,"completion_tokens":2,"total_tokens":3})", counts(4294967295u, 2, 3)},
      // Positional forms.
      {R"([1,2,3])", counts(1, 2, 3)},
      {R"([1,2,3,[4],5,6,[7,8]])", all},
      {R"([1,2,3,[],null,null,[]])", empty_details},
  };
  // Each usage text is placed inside a reply with no choices, so only the usage decoding is under
  // test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    const auto reply = decode_reply(with_usage(c.usage));
    // ASSERT before the dereference on the next line.
    ASSERT_TRUE(reply.usage);
    EXPECT_EQ(*reply.usage, c.want);
  }
}

// Positions point at the character where decoding stopped. In the first case, the "choices" field
// is reported missing at column 38, the object's closing brace, since only there is it known to be
// absent. In the trailing-characters case, 14 characters and a space put the x at column 16. Empty
// input gives column 0.
TEST(ChatResponseDecode, FailuresWithMessageAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Key matching is case-sensitive, so "Prompt_Tokens" leaves prompt_tokens missing. 1e3 is
  // reported in its float form, 1000.0, not as written. The usage arrays fail at 0 elements (7
  // expected) and again once there are more than 7 elements.
  const Case cases[] = {
      // The reply.
      {R"({"error":{"message":"bad","type":"x"}})", "missing field `choices` at line 1 column 38"},
      {R"({"choices":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"choices":[],"choices":[]})", "duplicate field `choices` at line 1 column 23"},
      {R"({"choices":[]} x)", "trailing characters at line 1 column 16"},
      {R"({"choices":[]})"
       "\n]",
       "trailing characters at line 2 column 1"},
      {"[]", "invalid length 0, expected struct ChatResponse with 2 elements at line 1 column 2"},
      {"[[],null,null]", "trailing characters at line 1 column 10"},
      {"42", "invalid type: integer `42`, expected struct ChatResponse at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"choices":[)", "EOF while parsing a list at line 1 column 12"},
      // A choice and its message.
      {R"({"choices":[{"index":0,"finish_reason":"stop"}]})", "missing field `message` at line 1 column 46"},
      {R"({"choices":[{"message":{"content":"hi"}}]})", "missing field `role` at line 1 column 39"},
      {R"({"choices":[{"message":null}]})", "invalid type: null, expected struct ChatMessage at line 1 column 27"},
      {R"({"choices":["x"]})", "invalid type: string \"x\", expected struct ChatChoice at line 1 column 15"},
      {R"({"choices":[[]]})", "invalid length 0, expected struct ChatChoice with 1 element at line 1 column 14"},
      {R"({"choices":[{"message":{"role":"assistant","role":"user"}}]})",
       "duplicate field `role` at line 1 column 49"},
      // The usage and its counts.
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
       "missing field `total_tokens` at line 1 column 63"},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"prompt_tokens":1}})",
       "duplicate field `prompt_tokens` at line 1 column 56"},
      {R"({"choices":[],"usage":{"Prompt_Tokens":1,"completion_tokens":2,"total_tokens":3}})",
       "missing field `prompt_tokens` at line 1 column 80"},
      {R"({"choices":[],"usage":{"prompt_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {R"({"choices":[],"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 41"},
      {R"({"choices":[],"usage":{"prompt_tokens":12.0}})",
       "invalid type: floating point `12.0`, expected u32 at line 1 column 43"},
      {R"({"choices":[],"usage":{"prompt_tokens":1e3}})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 42"},
      {R"({"choices":[],"usage":{"prompt_tokens":"12"}})",
       "invalid type: string \"12\", expected u32 at line 1 column 43"},
      {R"({"choices":[],"usage":{"prompt_tokens":null}})", "invalid type: null, expected u32 at line 1 column 43"},
      {R"({"choices":[],"usage":[]})", "invalid length 0, expected struct ChatUsage with 7 elements at line 1 column 24"},
      {R"({"choices":[],"usage":[1,2,3,null,null,null,null,8]})", "trailing characters at line 1 column 50"},
      {R"({"choices":[],"usage":"none"})", "invalid type: string \"none\", expected struct ChatUsage at line 1 column 28"},
      {R"({"choices":[],"usage":[1,2,3,5]})", "invalid type: integer `5`, expected struct TokenDetails at line 1 column 30"},
      {R"({"choices":[],"usage":[1,2,3,{"reasoning_tokens":1.5}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 52"},
      {R"({"choices":[],"usage":[1,2,3,null,null,null,true]})",
       "invalid type: boolean `true`, expected struct CachedTokenDetails at line 1 column 48"},
      {R"({"choices":[],"usage":[1,2,3,null,null,null,{"cached_tokens":-2}]})",
       "invalid value: integer `-2`, expected u32 at line 1 column 63"},
      {R"({"choices":[],"usage":[1,2,3,null,null,null,{"cache_write_tokens":0.5}]})",
       "invalid type: floating point `0.5`, expected u32 at line 1 column 69"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // deserialize is called directly, not through decode_reply, because failure is the expected
    // result here.
    const auto reply = ChatResponse::deserialize(c.text);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().to_string(), c.want);
  }
}

}  // namespace
}  // namespace morlith
