/*
 * Tests `from_chat_response()`, which turns a deserialized chat reply into a Responses-style
 * object. The output items come in order: a reasoning item when there is reasoning text, a message
 * item, then one item per tool call. Item ids are built from the response id and each item's
 * position. Calls named `local_mcp_call` and `local_computer` become MCP and computer call items
 * with their arguments reinterpreted. Usage counts are renamed into the input/output form. The
 * helpers build chat messages as text and compare whole outputs as JSON values.
 */
#include "translate/blocking_reply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

namespace morlith::translate {
namespace {

// The output items of the reply whose first message is `message`.
json::Value items_for_message(std::string_view message) {
  // Wraps the message as the only choice. A failed deserialize logs the error and returns a
  // default value, so the comparison fails as well.
  auto reply = ChatResponse::deserialize(R"({"choices":[{"message":)" + std::string(message) + "}]}");
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().to_string());
  if (!reply) return {};
  // The response id "resp_1" is the one that appears in expected ids such as "msg_resp_1_0" and in
  // fallback call ids such as "resp_1_0".
  const ResponsesResponse resp = from_chat_response("resp_1", "m", std::move(*reply));
  json::Value items = json::Value::array();
  for (const auto& item : resp.output) items.push_back(item.to_value());
  return items;
}

// The value of the JSON text `text` (the expectations below list members
// in the order the items are usually read, not sorted).
json::Value value_of(std::string_view text) {
  // A parse failure yields a default value, so a typo in an expectation shows up as a mismatch
  // rather than a crash.
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A message carrying only the given tool call (a JSON value).
std::string with_call(std::string_view call) {
  // The call is inserted as raw JSON text. `mcp_call()` and `computer_call()` fix the call id at
  // "c", and callers pass the arguments as a JSON string literal, quotes included.
  return R"({"role":"assistant","tool_calls":[)" + std::string(call) + "]}";
}

std::string mcp_call(std::string_view arguments_json) {
  return with_call(R"({"id":"c","function":{"name":"local_mcp_call","arguments":)" + std::string(arguments_json) +
                   "}}");
}

std::string computer_call(std::string_view arguments_json) {
  return with_call(R"({"id":"c","function":{"name":"local_computer","arguments":)" + std::string(arguments_json) +
                   "}}");
}

// A single empty assistant message with id "msg_resp_1_0". The cases below expect it when the
// reply has no reasoning and no tool calls, even when there is no text at all.
constexpr std::string_view kEmptyMessage =
    R"([{"type":"message","role":"assistant","content":[{"type":"output_text","annotations":[],"logprobs":[],"text":""}],"id":"msg_resp_1_0","status":"completed"}])";

// Only string content counts as text; a list of parts or a number gives "". A non-empty
// `reasoning_content` adds a reasoning item first, with the same text in both content and summary,
// which pushes the message to index 1. The output role is "assistant" whatever role the message
// had.
TEST(FromChatResponse, MessageAndReasoningItems) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty content, no reasoning, no calls", R"({"role":"assistant","content":"","reasoning_content":""})",
       kEmptyMessage},
      {"content absent", R"({"role":"assistant"})", kEmptyMessage},
      {"content given as a list of parts counts as empty",
       R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})", kEmptyMessage},
      {"content that is a number counts as empty", R"({"role":"assistant","content":7})", kEmptyMessage},
      {"empty tool-call list", R"({"role":"assistant","content":null,"tool_calls":[]})", kEmptyMessage},
      {"reasoning then message",
       R"({"role":"assistant","content":"Hi \"you\"","reasoning_content":"think","name":"n","tool_call_id":"t"})",
       R"([{"type":"reasoning","content":[{"type":"reasoning_text","text":"think"}],"summary":[{"type":"summary_text","text":"think"}],"id":"rs_resp_1_0","status":"completed"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","annotations":[],"logprobs":[],"text":"Hi \"you\""}],"id":"msg_resp_1_1","status":"completed"}])"},
      {"reasoning alone still gets an empty message",
       R"({"role":"assistant","reasoning_content":"r"})",
       R"([{"type":"reasoning","content":[{"type":"reasoning_text","text":"r"}],"summary":[{"type":"summary_text","text":"r"}],"id":"rs_resp_1_0","status":"completed"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","annotations":[],"logprobs":[],"text":""}],"id":"msg_resp_1_1","status":"completed"}])"},
      {"role of the message is not used", R"({"role":"user","content":"x"})",
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","annotations":[],"logprobs":[],"text":"x"}],"id":"msg_resp_1_0","status":"completed"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items_for_message(c.message), value_of(c.want));
  }
}

// A call's id is "fc_" plus its call id. When the call id is absent, not a string, empty, or
// already used, the fallback is the response id plus "_" plus the item's index in the output. For
// example, after reasoning (0) and message (1) the call gets "resp_1_2". Content "t" still yields
// a message item, but null content with calls yields none.
TEST(FromChatResponse, ToolCallItemsAndCallIds) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string_view want;
  };
  const Case cases[] = {
      {"no content, two calls without ids",
       R"({"role":"assistant","content":null,"tool_calls":[{"type":"function","function":{"name":"a","arguments":"{}"}},)"
       R"({"function":{"name":"b","arguments":"{\"x\":1}"}}]})",
       R"([{"type":"function_call","id":"fc_resp_1_0","call_id":"resp_1_0","name":"a","arguments":"{}","status":"completed"},)"
       R"({"type":"function_call","id":"fc_resp_1_1","call_id":"resp_1_1","name":"b","arguments":"{\"x\":1}","status":"completed"}])"},
      {"fallback id counts the items before it",
       R"({"role":"assistant","content":"t","reasoning_content":"r","tool_calls":[{"function":{"name":"f"}}]})",
       R"([{"type":"reasoning","content":[{"type":"reasoning_text","text":"r"}],"summary":[{"type":"summary_text","text":"r"}],"id":"rs_resp_1_0","status":"completed"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","annotations":[],"logprobs":[],"text":"t"}],"id":"msg_resp_1_1","status":"completed"},)"
       R"({"type":"function_call","id":"fc_resp_1_2","call_id":"resp_1_2","name":"f","arguments":"{}","status":"completed"}])"},
      {"numeric id gets the fallback", with_call(R"({"id":17,"function":{"name":"f","arguments":""}})"),
       R"([{"type":"function_call","id":"fc_resp_1_0","call_id":"resp_1_0","name":"f","arguments":"","status":"completed"}])"},
      {"an empty string id gets the fallback", with_call(R"({"id":"","function":{"name":"f","arguments":"{}"}})"),
       R"([{"type":"function_call","id":"fc_resp_1_0","call_id":"resp_1_0","name":"f","arguments":"{}","status":"completed"}])"},
      {"an id given twice: the second call gets the fallback",
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_0","function":{"name":"a","arguments":"{}"}},)"
       R"({"id":"call_0","function":{"name":"b","arguments":"{}"}}]})",
       R"([{"type":"function_call","id":"fc_call_0","call_id":"call_0","name":"a","arguments":"{}","status":"completed"},)"
       R"({"type":"function_call","id":"fc_resp_1_1","call_id":"resp_1_1","name":"b","arguments":"{}","status":"completed"}])"},
      // Arguments in any form come back as the string the API has.
      {"arguments given as an object: its compact text",
       with_call(R"({"id":"c","function":{"name":"f","arguments":{"q":"x", "a":[1, 2]}}})"),
       R"([{"type":"function_call","id":"fc_c","call_id":"c","name":"f","arguments":"{\"a\":[1,2],\"q\":\"x\"}","status":"completed"}])"},
      {"arguments given as an array", with_call(R"({"id":"c","function":{"name":"f","arguments":[1]}})"),
       R"([{"type":"function_call","id":"fc_c","call_id":"c","name":"f","arguments":"[1]","status":"completed"}])"},
      {"null arguments", with_call(R"({"id":"c","function":{"name":"f","arguments":null}})"),
       R"([{"type":"function_call","id":"fc_c","call_id":"c","name":"f","arguments":"{}","status":"completed"}])"},
      {"no function member: empty name", with_call(R"({"id":"c"})"),
       R"([{"type":"function_call","id":"fc_c","call_id":"c","name":"","arguments":"{}","status":"completed"}])"},
      {"function that is not an object", with_call(R"({"id":"c","function":"local_mcp_call"})"),
       R"([{"type":"function_call","id":"fc_c","call_id":"c","name":"","arguments":"{}","status":"completed"}])"},
      {"a call that is not an object", with_call(R"("x")"),
       R"([{"type":"function_call","id":"fc_resp_1_0","call_id":"resp_1_0","name":"","arguments":"{}","status":"completed"}])"},
      {"apply_patch keeps its name",
       with_call(R"({"id":"c","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\"}"}})"),
       R"([{"type":"function_call","id":"fc_c","call_id":"c","name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\"}","status":"completed"}])"},
      {"local names match case-sensitively", with_call(R"({"id":"c","function":{"name":"Local_Computer"}})"),
       R"([{"type":"function_call","id":"fc_c","call_id":"c","name":"Local_Computer","arguments":"{}","status":"completed"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items_for_message(c.message), value_of(c.want));
  }
}

// For `local_mcp_call`, the string arguments are parsed. When they parse to a JSON object, the
// name comes from the first present of "tool" and "name" and the label from the first present of
// "server_label", "server_url" and "server". A present member that is not a string gives "unknown"
// or "remote_mcp". Arguments that parse but are not an object give the fallbacks with "{}". Text
// that does not parse, including "" and trailing garbage, keeps the original name, omits the label
// and is kept raw.
TEST(FromChatResponse, LocalMcpCalls) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string_view want;
  };
  const Case cases[] = {
      {"server, tool and object arguments (keys sorted)",
       mcp_call(R"("{\"server\":\"docs\",\"tool\":\"search\",\"arguments\":{\"q\":\"x\",\"a\":[1,2.5]}}")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"search","server_label":"docs",)"
       R"("arguments":"{\"a\":[1,2.5],\"q\":\"x\"}","status":"completed"}])"},
      {"the first present label member decides, even null",
       mcp_call(R"("{\"server_label\":null,\"server_url\":\"u\"}")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"unknown","server_label":"remote_mcp",)"
       R"("arguments":"{}","status":"completed"}])"},
      {"label from server_url, name from name, empty label kept",
       mcp_call(R"("{\"server_url\":\"\",\"server\":\"s\",\"name\":\"n\"}")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"n","server_label":"",)"
       R"("arguments":"{}","status":"completed"}])"},
      {"a non-string tool member gives unknown", mcp_call(R"("{\"tool\":5,\"name\":\"n\"}")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"unknown","server_label":"remote_mcp",)"
       R"("arguments":"{}","status":"completed"}])"},
      {"string arguments are written quoted", mcp_call(R"("{\"arguments\":\"{\\\"q\\\":1}\"}")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"unknown","server_label":"remote_mcp",)"
       R"("arguments":"\"{\\\"q\\\":1}\"","status":"completed"}])"},
      {"null arguments are written as null", mcp_call(R"("{\"arguments\":null}")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"unknown","server_label":"remote_mcp",)"
       R"("arguments":"null","status":"completed"}])"},
      {"no arguments read as {}", with_call(R"({"id":"c","function":{"name":"local_mcp_call"}})"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"unknown","server_label":"remote_mcp",)"
       R"("arguments":"{}","status":"completed"}])"},
      {"arguments that are JSON but not an object", mcp_call(R"(" [1] ")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"unknown","server_label":"remote_mcp",)"
       R"("arguments":"{}","status":"completed"}])"},
      {"arguments that are not JSON are kept raw", mcp_call(R"("oops")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"local_mcp_call","arguments":"oops","status":"completed"}])"},
      {"empty arguments are kept raw", mcp_call(R"("")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"local_mcp_call","arguments":"","status":"completed"}])"},
      {"trailing text after the JSON value is not JSON", mcp_call(R"("{} x")"),
       R"([{"type":"mcp_tool_call","id":"mcp_c","call_id":"c","name":"local_mcp_call","arguments":"{} x","status":"completed"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items_for_message(c.message), value_of(c.want));
  }
}

// For `local_computer`, the parsed arguments become the action whatever JSON value they are. Text
// that does not parse, an empty object, or missing arguments all give `{"type":"unknown"}`. The id
// is "cc_" plus the call id, with the same positional fallback as other calls.
TEST(FromChatResponse, LocalComputerCalls) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string_view want;
  };
  const Case cases[] = {
      {"object action", computer_call(R"("{\"type\":\"click\",\"x\":1}")"),
       R"([{"type":"computer_call","id":"cc_c","call_id":"c","action":{"type":"click","x":1},"status":"completed"}])"},
      {"any JSON value is the action", computer_call(R"("[1,\"a\"]")"),
       R"([{"type":"computer_call","id":"cc_c","call_id":"c","action":[1,"a"],"status":"completed"}])"},
      {"arguments that do not parse", computer_call(R"("{\"type\":")"),
       R"([{"type":"computer_call","id":"cc_c","call_id":"c","action":{"type":"unknown"},"status":"completed"}])"},
      {"an empty object names no action", computer_call(R"("{}")"),
       R"([{"type":"computer_call","id":"cc_c","call_id":"c","action":{"type":"unknown"},"status":"completed"}])"},
      {"no arguments", with_call(R"({"function":{"name":"local_computer"}})"),
       R"([{"type":"computer_call","id":"cc_resp_1_0","call_id":"resp_1_0","action":{"type":"unknown"},"status":"completed"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items_for_message(c.message), value_of(c.want));
  }
}

// Only the first choice is used, and with no choices the output still holds the empty message.
// Missing usage gives all zeros. `prompt_tokens` maps to `input_tokens`, and `total_tokens` is
// copied as given (99, not 10+5). With both present, `cached_tokens` takes the detail value 6
// rather than `prompt_cache_hit_tokens` 4.
TEST(FromChatResponse, ResponseFieldsUsageAndChoices) {
  struct Case {
    std::string_view name;
    std::string_view reply;
    std::string_view want;  // the whole object
  };
  const Case cases[] = {
      {"no choice, no usage", R"({"choices":[]})",
       R"({"id":"resp_9","object":"response","model":"up","output":[{"type":"message","role":"assistant",)"
       R"("content":[{"type":"output_text","annotations":[],"logprobs":[],"text":""}],"id":"msg_resp_9_0","status":"completed"}],)"
       R"("usage":{"input_tokens":0,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},"output_tokens":0,)"
       R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":0}})"},
      {"second choice ignored, the details of the usage carried",
       R"({"choices":[{"message":{"role":"assistant","content":"one"}},{"message":{"role":"assistant","content":"two"}}],)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":99,)"
       R"("completion_tokens_details":{"reasoning_tokens":3},"prompt_tokens_details":{"cached_tokens":6,"cache_write_tokens":2},)"
       R"("prompt_cache_hit_tokens":4}})",
       R"({"id":"resp_9","object":"response","model":"up","output":[{"type":"message","role":"assistant",)"
       R"("content":[{"type":"output_text","annotations":[],"logprobs":[],"text":"one"}],"id":"msg_resp_9_0","status":"completed"}],)"
       R"("usage":{"input_tokens":10,"input_tokens_details":{"cache_write_tokens":2,"cached_tokens":6},"output_tokens":5,)"
       R"("output_tokens_details":{"reasoning_tokens":3},"total_tokens":99}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ChatResponse::deserialize(c.reply);
    // ASSERT, so that `*reply` is never dereferenced after a failed deserialize.
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ(from_chat_response("resp_9", "up", std::move(*reply)).to_value(), value_of(c.want));
  }
}

}  // namespace
}  // namespace morlith::translate
