/*
 * Checks three response helpers. enrich_response_object fills a response object with the settings
 * a decoded request echoes back, and trims the object's own output when the request limits tool
 * calls. response_input_items turns a request's input into stored items with ids and tool-output
 * defaults. conversation_id_from_request reads a conversation id or mints one. Each test builds
 * its request from JSON text through req() and compares compact JSON text. The writer emits keys
 * sorted, so every expected string lists its keys alphabetically.
 */
#include "responses/enrich.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock.hpp"
#include "responses/request_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/json_text.hpp"

namespace morlith::responses {
namespace {

// True when `id` is `prefix` followed by 32 lower-case hex digits.
bool is_random_id(std::string_view id, std::string_view prefix) {
  // The length check runs first, so with a five-character prefix such as "item_" only 37-character
  // ids reach the digit scan.
  if (id.size() != prefix.size() + 32 || !id.starts_with(prefix)) return false;
  // After the prefix is dropped, every remaining character must be 0-9 or a-f; upper-case hex
  // fails.
  id.remove_prefix(prefix.size());
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The object without its clock-dependent stamp.
std::string without_created_at(json::Value v) {
  // The value is taken by copy, so the caller's object keeps its stamp for the range checks.
  v.erase("created_at");
  return json::to_string(v);
}

// A bare request yields every echoed key with its default. Unset numbers and texts are null,
// metadata is an empty object and tools an empty list. store and parallel_tool_calls are true,
// tool_choice is auto, truncation is disabled and the format is plain text.
TEST(EnrichResponseObject, DefaultsForABareRequest) {
  // The stamp is bracketed by two clock reads, so the check holds even when a second boundary
  // passes during the call.
  const std::uint64_t before = unix_now_secs();
  json::Value out = enrich_response_object(json::Value::object(), req(R"({"model":"m"})"));
  const std::uint64_t after = unix_now_secs();
  // created_at must be an unsigned integer before it is read as uint64, so a float stamp fails
  // here.
  ASSERT_TRUE(out["created_at"].is_number_unsigned());
  EXPECT_GE(out["created_at"].get<std::uint64_t>(), before);
  EXPECT_LE(out["created_at"].get<std::uint64_t>(), after);
  EXPECT_EQ(without_created_at(out),
            R"({"background":false,"error":null,"incomplete_details":null,"instructions":null,)"
            R"("max_output_tokens":null,"max_tool_calls":null,"metadata":{},"parallel_tool_calls":true,)"
            R"("previous_response_id":null,"reasoning":null,"store":true,"temperature":null,)"
            R"("text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[],"top_p":null,"truncation":"disabled"})");
}

// Each case sets one request field and reads back the key it lands on. An explicit instructions
// wins over system. A partial reasoning object is completed with null for the missing effort or
// summary. A top_p of 1 comes back as 1.0, so the echo holds it as a floating value.
TEST(EnrichResponseObject, RequestSettingsAreEchoed) {
  struct Case {
    std::string_view body;
    std::string_view key;
    std::string_view want;  // compact JSON of out[key]; "<absent>" when not written
  };
  // The last two cases show that service_tier and safety_identifier are written only when the
  // request sets them, unlike the keys that have defaults.
  const Case cases[] = {
      {R"({"model":"m","system":"S"})", "instructions", R"("S")"},
      {R"({"model":"m","system":"S","instructions":"I"})", "instructions", R"("I")"},
      {R"({"model":"m","reasoning":{"effort":"high"}})", "reasoning", R"({"effort":"high","summary":null})"},
      {R"({"model":"m","reasoning":{"summary":"auto"}})", "reasoning", R"({"effort":null,"summary":"auto"})"},
      {R"({"model":"m","background":true})", "background", "true"},
      {R"({"model":"m","previous_response_id":"resp_1"})", "previous_response_id", R"("resp_1")"},
      {R"({"model":"m","store":false})", "store", "false"},
      {R"({"model":"m","parallel_tool_calls":false})", "parallel_tool_calls", "false"},
      {R"({"model":"m","truncation":"auto"})", "truncation", R"("auto")"},
      {R"({"model":"m","temperature":0.5,"top_p":1})", "temperature", "0.5"},
      {R"({"model":"m","temperature":0.5,"top_p":1})", "top_p", "1.0"},
      {R"({"model":"m","max_output_tokens":7,"max_tool_calls":2})", "max_output_tokens", "7"},
      {R"({"model":"m","max_output_tokens":7,"max_tool_calls":2})", "max_tool_calls", "2"},
      {R"({"model":"m","metadata":{"a":"1"}})", "metadata", R"({"a":"1"})"},
      {R"({"model":"m","tool_choice":{"type":"function","name":"f"}})", "tool_choice",
       R"({"name":"f","type":"function"})"},
      {R"({"model":"m","text":{"format":{"type":"json_object"}}})", "text", R"({"format":{"type":"json_object"}})"},
      {R"({"model":"m","tools":[{"type":"function","name":"f"}]})", "tools", R"([{"name":"f","type":"function"}])"},
      {R"({"model":"m","service_tier":"flex"})", "service_tier", R"("flex")"},
      {R"({"model":"m","prompt_cache_key":"k"})", "prompt_cache_key", R"("k")"},
      {R"({"model":"m","prompt_cache_retention":"24h"})", "prompt_cache_retention", R"("24h")"},
      {R"({"model":"m","safety_identifier":"u1"})", "safety_identifier", R"("u1")"},
      {R"({"model":"m"})", "service_tier", "<absent>"},
      {R"({"model":"m"})", "safety_identifier", "<absent>"},
  };
  for (const Case& c : cases) {
    // The trace names the body and the key, so a failure inside the loop points at its case.
    SCOPED_TRACE(std::string(c.body) + " " + std::string(c.key));
    json::Value out = enrich_response_object(json::Value::object(), req(c.body));
    const std::string key(c.key);
    // contains is checked first, so an unwritten key is reported as <absent> instead of being
    // read.
    EXPECT_EQ(out.contains(key) ? json::to_string(out[key]) : "<absent>", c.want);
  }
}

// service_tier keeps the value the object already had because the request is silent on it. store
// is overwritten from the request even though the object held something else. A key the enrichment
// doesn't echo, such as id, passes through unchanged.
TEST(EnrichResponseObject, OptionalKeysKeepWhatTheObjectHadAndOthersAreReplaced) {
  json::Value obj = {{"service_tier", "default"}, {"store", "x"}, {"id", "resp_1"}};
  json::Value out = enrich_response_object(obj, req(R"({"model":"m","store":false})"));
  EXPECT_EQ(out["service_tier"], "default");
  EXPECT_EQ(out["store"], false);
  EXPECT_EQ(out["id"], "resp_1");
}

TEST(EnrichResponseObject, MaxToolCallsLimitsTheObjectsOwnOutput) {
  const std::string_view output =
      R"({"output":[{"type":"function_call","call_id":"a"},{"type":"message"},)"
      R"({"type":"function_call","call_id":"b"},{"type":"function_call","call_id":"c"}],"status":"completed"})";
  {
    // With a limit of 1, the second and third function_call items are dropped and the message
    // between them stays. The status becomes incomplete and incomplete_details names the reason.
    json::Value out = enrich_response_object(testing::json_of(output), req(R"({"model":"m","max_tool_calls":1})"));
    EXPECT_EQ(json::to_string(out["output"]), R"([{"call_id":"a","type":"function_call"},{"type":"message"}])");
    EXPECT_EQ(out["status"], "incomplete");
    EXPECT_EQ(json::to_string(out["incomplete_details"]), R"({"reason":"max_tool_calls"})");
  }
  {
    // A limit of 3 equals the number of calls, so nothing is trimmed or changed.
    // incomplete_details is still written, as null.
    json::Value out = enrich_response_object(testing::json_of(output), req(R"({"model":"m","max_tool_calls":3})"));
    EXPECT_EQ(out["output"].size(), 4u);
    EXPECT_EQ(out["status"], "completed");
    EXPECT_TRUE(out.contains("incomplete_details") && out["incomplete_details"].is_null());
  }
}

// Plain-text input becomes one user message holding a single input_text part.
TEST(ResponseInputItems, PlainTextBecomesOneMessageWithAFreshId) {
  const ResponsesRequest r = req(R"({"model":"m","input":"hello"})");
  auto a = response_input_items(r.input);
  auto b = response_input_items(r.input);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  const std::string id = a[0]["id"];
  EXPECT_TRUE(is_random_id(id, "item_")) << id;
  // Two calls on the same input get different ids, so the id is erased before the rest is compared
  // as text.
  EXPECT_NE(a[0]["id"], b[0]["id"]);
  a[0].erase("id");
  EXPECT_EQ(json::to_string(a[0]),
            R"({"content":[{"text":"hello","type":"input_text"}],"role":"user","type":"message"})");
}

// An element without an id key gets item_ followed by its index in the whole list, and strings and
// numbers count toward that index. In the second case the reasoning item is third, so it gets
// item_2. A null element becomes an object holding just its id. An id already present, even a null
// one, is kept. Tool-output types also get status completed when it is missing, and output null
// when a call_id is present but no output.
TEST(ResponseInputItems, ListItemsGetPositionIdsAndToolOutputDefaults) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"message without id, output with id",
       R"([{"type":"message","role":"user","content":"hi"},{"type":"function_call_output","id":"x","call_id":"c"}])",
       R"([{"content":"hi","id":"item_0","role":"user","type":"message"},)"
       R"({"call_id":"c","id":"x","output":null,"status":"completed","type":"function_call_output"}])"},
      {"position counts every element",
       R"([{"id":"a"},"text",{"type":"reasoning"}])",
       R"([{"id":"a"},"text",{"id":"item_2","type":"reasoning"}])"},
      {"null element", R"([null,7,[1]])", R"([{"id":"item_0"},7,[1]])"},
      {"existing status and output kept",
       R"([{"type":"mcp_tool_call_output","call_id":"c","status":"failed","output":"o"}])",
       R"([{"call_id":"c","id":"item_0","output":"o","status":"failed","type":"mcp_tool_call_output"}])"},
      {"no call_id, no output added", R"([{"type":"computer_call_output"}])",
       R"([{"id":"item_0","status":"completed","type":"computer_call_output"}])"},
      {"each tool-output type",
       R"([{"type":"custom_tool_call_output","call_id":"1"},{"type":"tool_search_output","call_id":"2"}])",
       R"([{"call_id":"1","id":"item_0","output":null,"status":"completed","type":"custom_tool_call_output"},)"
       R"({"call_id":"2","id":"item_1","output":null,"status":"completed","type":"tool_search_output"}])"},
      {"other types untouched", R"([{"type":"function_call","call_id":"c","id":null}])",
       R"([{"call_id":"c","id":null,"type":"function_call"}])"},
      {"empty list", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input is spliced into a minimal request body, so it goes through the same decoding as a
    // real one.
    const ResponsesRequest r = req(std::string(R"({"model":"m","input":)") + std::string(c.input) + "}");
    json::Value got = json::Value::array();
    // The items are moved into one JSON array so the whole list compares as a single text.
    for (auto& item : response_input_items(r.input)) got.push_back(std::move(item));
    EXPECT_EQ(json::to_string(got), c.want);
  }
}

// A non-empty string is used as the id, and an empty string counts as none. An object yields its
// id when that is a non-empty string, and a fresh conv_ id otherwise. A missing field, null, a
// number or an array gives none.
TEST(ConversationIdFromRequest, Cases) {
  struct Case {
    std::string_view conversation;  // JSON text, or "" for absent
    std::string_view want;          // "<none>", "<fresh>" or the id
  };
  const Case cases[] = {
      {"", "<none>"},
      {"null", "<none>"},
      {R"("conv_a")", "conv_a"},
      {R"("")", "<none>"},
      {"5", "<none>"},
      {"[]", "<none>"},
      {R"({"id":"conv_b"})", "conv_b"},
      {R"({"id":""})", "<fresh>"},
      {R"({"id":3})", "<fresh>"},
      {"{}", "<fresh>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    std::string body = R"({"model":"m")";
    // An empty conversation text leaves the field out of the body altogether, which is the absent
    // case.
    if (!c.conversation.empty()) body += std::string(R"(,"conversation":)") + std::string(c.conversation);
    body += "}";
    const ResponsesRequest r = req(body);
    // Two calls on the same request show that a fresh id is minted on each call rather than kept
    // on the request.
    auto first = conversation_id_from_request(r);
    auto second = conversation_id_from_request(r);
    if (c.want == "<none>") {
      EXPECT_FALSE(first.has_value());
    } else if (c.want == "<fresh>") {
      ASSERT_TRUE(first && second);
      EXPECT_TRUE(is_random_id(*first, "conv_")) << *first;
      EXPECT_NE(*first, *second);
    } else {
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(*first, c.want);
    }
  }
}

}  // namespace
}  // namespace morlith::responses
