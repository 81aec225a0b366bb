/*
 * Tests how Responses output items, usage and whole responses are written as JSON. Each item is
 * turned into text three ways: to_value on the item, to_value on a copy used as a temporary, and
 * write straight into a json::Writer. All three must give the same text with keys in sorted order.
 * Usage is built from a decoded upstream ChatUsage through ResponsesUsage::of, and then written
 * both ways.
 */
#include "types/output.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "types/reply.hpp"

namespace morlith {
namespace {

// Only type is set, so an item built here writes just {"type":...} unless the test adds members.
ResponsesOutputItem item_of(std::string type) {
  ResponsesOutputItem item;
  item.type = std::move(type);
  return item;
}

TEST(ResponsesOutputItemToValue, EachItemShape) {
  struct Case {
    std::string_view name;
    ResponsesOutputItem item;
    std::string_view sorted;  // to_string(to_value())
  };
  ResponsesOutputItem message = item_of("message");
  message.role = "assistant";
  message.id = "msg_r_1";
  // An output_text part gains empty annotations and logprobs arrays, which other part types do not
  // get.
  message.content.push_back({"output_text", ""});

  ResponsesOutputItem reasoning = item_of("reasoning");
  reasoning.id = "rs_1";
  reasoning.content.push_back({"reasoning_text", "why"});
  reasoning.summary.emplace({ContentPart{"summary_text", "why"}});
  reasoning.status = "completed";

  ResponsesOutputItem call = item_of("function_call");
  call.id = "fc_c";
  call.call_id = "c";
  call.name = "f";
  // A function call's arguments are written as an escaped JSON string, and it has no content key
  // because no parts were added.
  call.arguments = R"({"a":"b\n"})";
  call.status = "completed";

  ResponsesOutputItem computer = item_of("computer_call");
  computer.id = "cc_c";
  computer.call_id = "c";
  computer.action = json::Value{{"type", "click"}, {"x", 1}, {"button", "left"}};
  computer.status = "completed";

  ResponsesOutputItem every = item_of("t");
  every.role = "r";
  every.content.push_back({"summary_text", "s"});
  // A part with no text writes only its type.
  every.content.push_back({"p", std::nullopt});
  every.id = "i";
  every.call_id = "c";
  every.name = "n";
  every.server_label = "l";
  every.arguments = "a";
  every.action = json::Value::array({1, "x"});
  every.status = "s";
  every.phase = "p";

  ResponsesOutputItem namespaced = call;
  namespaced.name = "echo";
  // namespace_name is written under the key "namespace".
  namespaced.namespace_name = "mcp__everything";

  ResponsesOutputItem search = item_of("tool_search_call");
  search.id = "tsc_c";
  search.call_id = "c";
  search.execution = "client";
  // For a tool search call, search_arguments is written as real JSON under the key "arguments",
  // unlike a function call's string.
  search.search_arguments = json::Value{{"query", "echo"}, {"limit", 2}};
  search.status = "completed";

  ResponsesOutputItem scalar_action = item_of("computer_call");
  // An action that is present but null is still written as null.
  scalar_action.action = json::Value(nullptr);

  const Case cases[] = {
      {"type only", item_of("reasoning"), R"({"type":"reasoning"})"},
      {"message with an empty text part", message,
       R"({"content":[{"annotations":[],"logprobs":[],"text":"","type":"output_text"}],"id":"msg_r_1","role":"assistant","type":"message"})"},
      {"reasoning with its summary", reasoning,
       R"({"content":[{"text":"why","type":"reasoning_text"}],"id":"rs_1","status":"completed",)"
       R"("summary":[{"text":"why","type":"summary_text"}],"type":"reasoning"})"},
      {"function call: no content key, arguments stay a string", call,
       R"({"arguments":"{\"a\":\"b\\n\"}","call_id":"c","id":"fc_c","name":"f","status":"completed","type":"function_call"})"},
      {"action written as JSON", computer,
       R"({"action":{"button":"left","type":"click","x":1},"call_id":"c","id":"cc_c","status":"completed","type":"computer_call"})"},
      {"a present null action is written", scalar_action, R"({"action":null,"type":"computer_call"})"},
      {"a namespaced function call", namespaced,
       R"({"arguments":"{\"a\":\"b\\n\"}","call_id":"c","id":"fc_c","name":"echo","namespace":"mcp__everything",)"
       R"("status":"completed","type":"function_call"})"},
      {"tool search call: its arguments as JSON", search,
       R"({"arguments":{"limit":2,"query":"echo"},"call_id":"c","execution":"client","id":"tsc_c","status":"completed",)"
       R"("type":"tool_search_call"})"},
      {"every member", every,
       R"({"action":[1,"x"],"arguments":"a","call_id":"c","content":[{"text":"s","type":"summary_text"},{"type":"p"}],)"
       R"("id":"i","name":"n","phase":"p","role":"r","server_label":"l","status":"s","type":"t"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_string(c.item.to_value()), c.sorted);
    // Using a copy as a temporary runs the rvalue form of to_value, which must give the same text.
    EXPECT_EQ(json::to_string(ResponsesOutputItem(c.item).to_value()), c.sorted) << "moved";
    std::string written;
    json::Writer w(written);
    c.item.write(w);
    EXPECT_EQ(written, c.sorted) << "written straight";
  }
}

// A usage is written with its breakdowns, from the upstream's details
// when it gave them and 0 otherwise; written straight or as a value alike.
TEST(ResponsesUsage, CarriesTheCacheAndReasoningTokens) {
  struct Case {
    std::string_view upstream;
    std::string_view want;
  };
  // Details the upstream left out or set to null are written as 0. cached_tokens comes from
  // prompt_tokens_details and not from prompt_cache_hit_tokens, which gives 8 rather than 5.
  // cache_write_tokens is taken from the same details. total_tokens is copied as given, even when
  // it does not equal input plus output.
  const Case cases[] = {
      {R"({"prompt_tokens":9,"completion_tokens":4294967295,"total_tokens":0})",
       R"({"input_tokens":9,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},"output_tokens":4294967295,)"
       R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"},
      {R"({"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,"prompt_tokens_details":{"cached_tokens":8},)"
       R"("completion_tokens_details":{"reasoning_tokens":3},"prompt_cache_hit_tokens":5})",
       R"({"input_tokens":9,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":8},"output_tokens":4,)"
       R"("output_tokens_details":{"reasoning_tokens":3},"total_tokens":13})"},
      {R"({"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,)"
       R"("prompt_tokens_details":{"cached_tokens":2,"cache_write_tokens":7}})",
       R"({"input_tokens":9,"input_tokens_details":{"cache_write_tokens":7,"cached_tokens":2},"output_tokens":4,)"
       R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":13})"},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":{},)"
       R"("completion_tokens_details":{"reasoning_tokens":null}})",
       R"({"input_tokens":1,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},"output_tokens":2,)"
       R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    json::Reader r(c.upstream);
    ChatUsage upstream;
    ASSERT_TRUE(ChatUsage::deserialize(r, upstream)) << r.error().to_string();
    const ResponsesUsage usage = ResponsesUsage::of(upstream);
    std::string written;
    json::Writer w(written);
    usage.write(w);
    EXPECT_EQ(written, c.want);
    EXPECT_EQ(json::to_string(usage.to_value()), c.want);
  }
}

// A response with nothing added still has "object":"response", an empty output array and a full
// usage of zeros with both breakdowns.
TEST(ResponsesResponseToValue, EmptyOutputAndZeroUsage) {
  ResponsesResponse resp;
  resp.id = "resp_1";
  resp.model = "m";
  EXPECT_EQ(json::to_string(resp.to_value()),
            R"({"id":"resp_1","model":"m","object":"response","output":[],)"
            R"("usage":{"input_tokens":0,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},"output_tokens":0,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":0}})");
}

// Output items keep their order, b before a, while keys inside them are sorted. The id's quotes
// are escaped and the é is written as raw UTF-8. The braced usage sets input, output and total in
// that order.
TEST(ResponsesResponseToValue, ItemsInOrderAndFullCounts) {
  ResponsesResponse resp;
  resp.id = "resp_\"x\"";
  resp.model = "m\u00e9";
  resp.output.push_back(item_of("b"));
  resp.output.push_back(item_of("a"));
  resp.usage = {4294967295u, 1, 4294967295u};
  const std::string want =
      "{\"id\":\"resp_\\\"x\\\"\",\"model\":\"m\u00e9\",\"object\":\"response\",\"output\":[{\"type\":\"b\"},"
      "{\"type\":\"a\"}],\"usage\":{\"input_tokens\":4294967295,\"input_tokens_details\":{\"cache_write_tokens\":0,\"cached_tokens\":0},"
      "\"output_tokens\":1,\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":4294967295}}";
  EXPECT_EQ(json::to_string(resp.to_value()), want);
  EXPECT_EQ(json::to_string(std::move(resp).to_value()), want) << "moved";
}

// Texts longer than a string's inline buffer make the moving form hand over storage, so this test
// can tell the two forms apart.
TEST(ResponsesResponseToValue, MovingAndCopyingGiveTheSameValue) {
  // Texts longer than a string's inline buffer, so that moving them hands
  // over their storage.
  const std::string long_text(200, 'w');
  ResponsesResponse resp;
  resp.id = "resp_" + std::string(40, '1');
  resp.model = "model-" + std::string(30, 'm');
  ResponsesOutputItem message = item_of("message");
  message.id = "msg_" + std::string(40, '2');
  message.role = "assistant";
  message.status = "completed";
  message.content.push_back({"output_text", long_text});
  message.content.push_back({"refusal", std::nullopt});
  resp.output.push_back(message);
  ResponsesOutputItem call = item_of("function_call");
  call.arguments = R"({"path":")" + long_text + R"("})";
  call.action = json::Value{{"type", "wait"}};
  resp.output.push_back(call);
  resp.usage = {1, 2, 3};

  const std::string copied = json::to_string(resp.to_value());
  // The long text must reach the output, which shows the parts were written rather than dropped.
  EXPECT_NE(copied.find(long_text), std::string::npos);
  EXPECT_EQ(json::to_string(ResponsesResponse(resp).to_value()), copied);
  // After the temporary copy was consumed, the original still gives the same text.
  EXPECT_EQ(json::to_string(resp.to_value()), copied) << "the copying form leaves the record as it was";
}

}  // namespace
}  // namespace morlith
