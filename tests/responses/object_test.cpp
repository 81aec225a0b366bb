/*
 * Tests write_response, which turns a ResponseObject plus the EchoedSettings taken from its
 * request into the response JSON text. The tests check the defaults for absent settings, the
 * request values echoed back, and the members the object carries. They also check how
 * apply_output_rules adds prefix items and applies the tool call limit, and that records and
 * values write the same. Written members come out in sorted key order with compact number and
 * string forms. The helpers build echoes from request text, and required_members checks that the
 * members a response needs are there.
 */
#include "responses/object.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "responses/request_text.hpp"
#include "support/json_text.hpp"
#include "support/response_members.hpp"

namespace morlith::responses {
namespace {

// The 5 is given as the echo's created_at. The response object's own created_at (7) is what gets
// written.
EchoedSettings echo_of(std::string_view body, std::optional<std::string> conversation = std::nullopt,
                       std::vector<json::Value> prefix = {}) {
  ResponsesRequest request = req(body);
  return EchoedSettings::of(request, std::move(conversation), std::move(prefix), 5);
}

// A minimal response whose created_at, 7, differs from the echo's so a test can tell which one is
// written.
ResponseObject object(std::string status = "completed") {
  return ResponseObject{.id = "resp_1", .model = "m", .status = std::move(status), .created_at = 7};
}

TEST(WriteResponse, ABareRequestEchoesEveryDefault) {
  const EchoedSettings echo = echo_of(R"({"model":"m","input":"hi"})");
  EXPECT_EQ(echo.created_at, 5u);
  ResponseObject queued = object("queued");
  // A queued object with a bare request: every setting is written with its default.
  // prompt_cache_retention and conversation are left out.
  const std::string written = write_response(queued, echo);
  EXPECT_EQ(written,
            R"({"background":false,"completed_at":null,"created_at":7,"error":null,"frequency_penalty":0.0,)"
            R"("id":"resp_1","incomplete_details":null,)"
            R"("instructions":null,"max_output_tokens":null,"max_tool_calls":null,"metadata":{},"model":"m",)"
            R"("object":"response","output":[],"parallel_tool_calls":true,"presence_penalty":0.0,)"
            R"("previous_response_id":null,"prompt_cache_key":null,"reasoning":null,"safety_identifier":null,)"
            R"("service_tier":"default","status":"queued","store":true,"temperature":1.0,)"
            R"("text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[],"top_logprobs":0,"top_p":1.0,)"
            R"("truncation":"disabled","usage":null})");
  EXPECT_TRUE(testing_support::required_members(testing::json_of(written)));
}

// Every setting given, with text that needs escaping, a conversation, a
// failure and a usage: each member in its place, in the order of the keys.
TEST(WriteResponse, EverySettingAndOwnMemberInItsPlace) {
  const EchoedSettings echo = echo_of(
      R"({"model":"m","input":"hi","background":true,"parallel_tool_calls":false,"store":false,)"
      R"("previous_response_id":"resp_0","truncation":"auto","tool_choice":{"type":"function","name":"f"},)"
      R"("temperature":0.25,"top_p":1,"max_output_tokens":4096,"metadata":{"z":"1","a":"\u00e9\n"},)"
      R"("instructions":"be \"brief\"","reasoning":{"effort":"high"},"text":{"format":{"type":"json_object"}},)"
      R"("prompt_cache_key":"k","prompt_cache_retention":"24h","safety_identifier":"s","service_tier":"flex",)"
      R"("max_tool_calls":3,"tools":[{"type":"function","name":"f","parameters":{}}]})",
      "conv_1");
  ResponseObject completed = object("completed");
  completed.completed_at = 8;
  // The message's quotes must come out escaped inside the error object.
  completed.error = ResponseError{"server_error", "refused \"x\""};
  // In order: input 9, output 3, total 12, cached 2 and reasoning 1 tokens. cache_write_tokens is
  // not given and is written as 0.
  completed.usage = ResponsesUsage{9, 3, 12, 2, 1};
  // Integer top_p 1 is written as 1.0, the é in metadata is written raw and not as an escape, and
  // the function tool gains "strict":null.
  EXPECT_EQ(write_response(completed, echo),
            R"({"background":true,"completed_at":8,"conversation":{"id":"conv_1","object":"conversation"},)"
            R"("created_at":7,"error":{"code":"server_error","message":"refused \"x\""},)"
            R"("frequency_penalty":0.0,"id":"resp_1",)"
            R"("incomplete_details":null,"instructions":"be \"brief\"","max_output_tokens":4096,)"
            R"("max_tool_calls":3,"metadata":{"a":"é\n","z":"1"},"model":"m","object":"response","output":[],)"
            R"("parallel_tool_calls":false,"presence_penalty":0.0,"previous_response_id":"resp_0","prompt_cache_key":"k",)"
            R"("prompt_cache_retention":"24h","reasoning":{"effort":"high"},)"
            R"("safety_identifier":"s","service_tier":"flex","status":"completed","store":false,"temperature":0.25,)"
            R"("text":{"format":{"type":"json_object"}},"tool_choice":{"name":"f","type":"function"},)"
            R"("tools":[{"name":"f","parameters":{},"strict":null,"type":"function"}],)"
            R"("top_logprobs":0,"top_p":1.0,"truncation":"auto",)"
            R"("usage":{"input_tokens":9,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":2},"output_tokens":3,)"
            R"("output_tokens_details":{"reasoning_tokens":1},"total_tokens":12}})");
}

TEST(WriteResponse, RequestSettingsAreEchoed) {
  struct Case {
    std::string_view body;
    std::string_view key;
    // Compact JSON, as produced by json::to_string, so floats carry a decimal point, as in "1.0".
    std::string_view want;  // compact JSON of the member; "<absent>" when not written
  };
  const Case cases[] = {
      {R"({"model":"m","system":"S"})", "instructions", R"("S")"},
      {R"({"model":"m","system":"S","instructions":"I"})", "instructions", R"("I")"},
      // An echoed object holds what the request gave, and the members a
      // response's object always has; nothing the client left out as null.
      {R"({"model":"m","reasoning":{"effort":"high"}})", "reasoning", R"({"effort":"high"})"},
      {R"({"model":"m","reasoning":{"summary":"auto"}})", "reasoning", R"({"summary":"auto"})"},
      {R"({"model":"m","reasoning":{"effort":"low","summary":"auto"}})", "reasoning",
       R"({"effort":"low","summary":"auto"})"},
      {R"({"model":"m","reasoning":{"effort":null}})", "reasoning", "{}"},
      {R"({"model":"m","background":true})", "background", "true"},
      {R"({"model":"m","previous_response_id":"resp_1"})", "previous_response_id", R"("resp_1")"},
      {R"({"model":"m","store":false})", "store", "false"},
      {R"({"model":"m","parallel_tool_calls":false})", "parallel_tool_calls", "false"},
      {R"({"model":"m","truncation":"auto"})", "truncation", R"("auto")"},
      {R"({"model":"m","temperature":0.5,"top_p":1})", "temperature", "0.5"},
      {R"({"model":"m","temperature":0.5,"top_p":1})", "top_p", "1.0"},
      {R"({"model":"m","temperature":0,"top_p":0.1})", "temperature", "0.0"},
      {R"({"model":"m","temperature":0,"top_p":0.1})", "top_p", "0.1"},
      {R"({"model":"m","temperature":null})", "temperature", "1.0"},
      {R"({"model":"m"})", "top_p", "1.0"},
      // Such a request is refused before it is answered: the default stands.
      {R"({"model":"m","top_logprobs":3})", "top_logprobs", "0"},
      {R"({"model":"m"})", "top_logprobs", "0"},
      {R"({"model":"m"})", "presence_penalty", "0.0"},
      {R"({"model":"m"})", "frequency_penalty", "0.0"},
      {R"({"model":"m","max_output_tokens":7,"max_tool_calls":2})", "max_output_tokens", "7"},
      {R"({"model":"m","max_output_tokens":7,"max_tool_calls":2})", "max_tool_calls", "2"},
      {R"({"model":"m","metadata":{"a":"1"}})", "metadata", R"({"a":"1"})"},
      {R"({"model":"m","tool_choice":{"type":"function","name":"f"}})", "tool_choice",
       R"({"name":"f","type":"function"})"},
      {R"({"model":"m","tool_choice":"none"})", "tool_choice", R"("none")"},
      {R"({"model":"m","text":{"format":{"type":"json_object"}}})", "text", R"({"format":{"type":"json_object"}})"},
      {R"({"model":"m","text":{"format":{"type":"json_schema","name":"n","schema":{}}}})", "text",
       R"({"format":{"name":"n","schema":{},"type":"json_schema"}})"},
      {R"({"model":"m","text":{"format":{"type":"json_schema","name":"n","schema":{},"description":"d","strict":true},)"
       R"("verbosity":"low"}})",
       "text", R"({"format":{"description":"d","name":"n","schema":{},"strict":true,"type":"json_schema"},"verbosity":"low"})"},
      {R"({"model":"m","text":null})", "text", R"({"format":{"type":"text"}})"},
      {R"({"model":"m","tools":[{"type":"function","name":"f"}]})", "tools",
       R"([{"name":"f","parameters":null,"strict":null,"type":"function"}])"},
      {R"({"model":"m","tools":[{"type":"function","name":"f","description":"d","strict":true},{"type":"web_search"}]})",
       "tools", R"([{"description":"d","name":"f","parameters":null,"strict":true,"type":"function"},{"type":"web_search"}])"},
      {R"({"model":"m","tools":[{"type":"function","name":"f","parameters":{},"strict":false}]})", "tools",
       R"([{"name":"f","parameters":{},"strict":false,"type":"function"}])"},
      {R"({"model":"m","tools":[{"type":"function","name":"f","description":null,"parameters":null,"strict":null}]})",
       "tools", R"([{"description":null,"name":"f","parameters":null,"strict":null,"type":"function"}])"},
      {R"({"model":"m","service_tier":"flex"})", "service_tier", R"("flex")"},
      {R"({"model":"m","prompt_cache_key":"k"})", "prompt_cache_key", R"("k")"},
      {R"({"model":"m","prompt_cache_retention":"24h"})", "prompt_cache_retention", R"("24h")"},
      {R"({"model":"m","safety_identifier":"u1"})", "safety_identifier", R"("u1")"},
      {R"({"model":"m"})", "service_tier", R"("default")"},
      {R"({"model":"m"})", "safety_identifier", "null"},
      {R"({"model":"m"})", "prompt_cache_key", "null"},
      {R"({"model":"m"})", "prompt_cache_retention", "<absent>"},
      {R"({"model":"m"})", "conversation", "<absent>"},
  };
  // Each case writes an in-progress object for its body and compares one member, so one row fails
  // alone without hiding the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + std::string(c.key));
    ResponseObject in_progress = object("in_progress");
    const json::Value out = testing::json_of(write_response(in_progress, echo_of(c.body)));
    const std::string key(c.key);
    // Absent members map to "<absent>" so a case can tell a member left out from one written as
    // null.
    EXPECT_EQ(out.contains(key) ? json::to_string(out[key]) : "<absent>", c.want);
    EXPECT_TRUE(testing_support::required_members(out));
  }
}

// The prefix items lead a completed output only; the limit on tool calls
// counts the function calls across both forms of the output, in order, and
// makes an object that lost any "incomplete".
TEST(WriteResponse, OutputRules) {
  // The prefix item is passed to echo_of and written as P in the expected output strings.
  const json::Value prefix = testing::json_of(R"({"id":"fs_1","type":"file_search_call"})");
  // Builds a function_call record with the given call id, the form held in typed_output and not in
  // output.
  const auto call = [](std::string id) {
    ResponsesOutputItem item;
    item.type = "function_call";
    item.call_id = id;
    item.name = "f";
    item.arguments = "{}";
    return item;
  };
  struct Case {
    std::string_view name;
    std::string_view status;
    std::string_view values;  // the items held as values
    int records;              // that many function calls held as records, after them
    std::optional<std::uint32_t> limit;
    std::string_view want_status;
    std::string_view want_output;  // compact JSON, the call records written as {"call_id":...}
  };
  // Traces: for "values count first" the value function_call is call 1 and record c0 is call 2.
  // The mcp_tool_call is not counted, so c1, the third, is cut with limit 2. For "limit zero" the
  // prefix still leads, because the object was completed before the cut. For "a cut failed object"
  // it does not lead, and the status turns from failed to incomplete.
  const Case cases[] = {
      {"prefix on completed", "completed", R"(["A"])", 0, std::nullopt, "completed", R"([P,"A"])"},
      {"no prefix while in progress", "in_progress", R"(["A"])", 0, std::nullopt, "in_progress", R"(["A"])"},
      {"no prefix when failed", "failed", "[]", 0, std::nullopt, "failed", "[]"},
      {"limit zero", "completed", R"([{"type":"function_call"},{"type":"message"}])", 1, 0, "incomplete",
       R"([P,{"type":"message"}])"},
      {"limit reached exactly", "completed", R"([{"type":"function_call"}])", 1, 2, "completed",
       R"([P,{"type":"function_call"},c0])"},
      {"values count first", "completed", R"([{"type":"function_call"},{"type":"mcp_tool_call"}])", 2, 2,
       "incomplete", R"([P,{"type":"function_call"},{"type":"mcp_tool_call"},c0])"},
      {"other items never count", "in_progress", R"([{"type":"mcp_tool_call"},"x",{"type":"function_call"}])", 0, 1,
       "in_progress", R"([{"type":"mcp_tool_call"},"x",{"type":"function_call"}])"},
      {"a cut failed object", "failed", R"([{"type":"function_call"},{"type":"function_call"}])", 0, 1, "incomplete",
       R"([{"type":"function_call"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoedSettings echo = echo_of(R"({"model":"m"})", std::nullopt, {prefix});
    // The limit is set on the echo after it is built, so each case can give its own.
    echo.max_tool_calls = c.limit;
    ResponseObject r = object(std::string(c.status));
    r.output = testing::json_of(c.values).get<std::vector<json::Value>>();
    for (int i = 0; i < c.records; ++i) r.typed_output.push_back(call("c" + std::to_string(i)));
    // Must run before write_response, which writes the object as the rules left it.
    apply_output_rules(r, echo);
    const json::Value out = testing::json_of(write_response(r, echo));
    std::string want(c.want_output);
    // Puts the prefix's JSON in place of each P in the expected text.
    for (std::size_t at; (at = want.find('P')) != std::string::npos;) want.replace(at, 1, json::to_string(prefix));
    for (int i = 0; i < c.records; ++i) {
      const std::string name = "c" + std::to_string(i);
      const std::size_t at = want.find(name);
      // Puts each call record's value JSON in place of its name. A name the case expects to be cut
      // is not in want and is skipped.
      if (at != std::string::npos) want.replace(at, name.size(), json::to_string(call(name).to_value()));
    }
    EXPECT_EQ(json::to_string(out["output"]), want);
    EXPECT_EQ(out["status"], c.want_status);
    EXPECT_EQ(r.status, c.want_status);  // the object is left as the rules made it
    const bool cut = c.want_status == "incomplete";
    // Only a cut by the tool call limit gives incomplete_details a reason; otherwise it is null.
    EXPECT_EQ(json::to_string(out["incomplete_details"]), cut ? R"({"reason":"max_tool_calls"})" : "null");
  }
}

// An output held as records is written as the same items held as values.
TEST(WriteResponse, RecordsWriteAsTheirValues) {
  // One record each of reasoning, message and function call. The message text needs escaping and
  // holds a non-ASCII character.
  ResponsesOutputItem reasoning;
  reasoning.type = "reasoning";
  reasoning.id = "rs_1";
  reasoning.content.push_back({"summary_text", "think"});
  ResponsesOutputItem message;
  message.type = "message";
  message.id = "msg_1";
  message.role = "assistant";
  message.content.push_back({"output_text", "Hello \"there\"\n\u00e9"});
  ResponsesOutputItem call;
  call.type = "function_call";
  call.call_id = "c";
  call.name = "f";
  call.arguments = R"({"x":1})";
  const EchoedSettings echo = echo_of(R"({"model":"m","tools":[{"type":"function","name":"f"}]})");
  ResponseObject typed = object();
  typed.typed_output = {reasoning, message, call};
  typed.usage = ResponsesUsage{1, 2, 3};
  ResponseObject values = object();
  // The same items as values, via to_value, with the same usage, so the two writes can be
  // compared.
  for (const ResponsesOutputItem& item : typed.typed_output) values.output.push_back(item.to_value());
  values.usage = typed.usage;
  const std::string written = write_response(typed, echo);
  EXPECT_EQ(written, write_response(values, echo));
  // Parsing and writing again gives the same text, so the written object is compact and its keys
  // are already sorted.
  EXPECT_EQ(written, json::to_string(testing::json_of(written)));  // one object, its keys in order
}

}  // namespace
}  // namespace morlith::responses
