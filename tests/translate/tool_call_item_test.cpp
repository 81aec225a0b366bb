#include "translate/tool_call_item.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/json_text.hpp"
#include "translate/tools.hpp"

namespace morlith::translate {
namespace {

// The blocking reply and the stream map the same calls; they differ only
// in the named choices.
TEST(ToolCallItem, TheTwoMappingsDifferOnlyInTheirNamedChoices) {
  struct Case {
    std::string_view name;
    std::optional<std::string> arguments;
    std::string_view blocking;
    std::string_view streamed;
  };
  const Case cases[] = {
      {"apply_patch", R"({"p":1})",
       R"({"arguments":"{\"p\":1}","call_id":"c","id":"fc_c","name":"apply_patch","status":"completed","type":"function_call"})",
       R"({"arguments":"{\"p\":1}","call_id":"c","id":"fc_c","name":"exec_command","status":"completed","type":"function_call"})"},
      {"local_mcp_call", "{oops",
       R"({"arguments":"{oops","call_id":"c","id":"mcp_c","name":"local_mcp_call","status":"completed","type":"mcp_tool_call"})",
       R"({"arguments":"{}","call_id":"c","id":"mcp_c","name":"unknown","server_label":"remote_mcp","status":"completed","type":"mcp_tool_call"})"},
      {"local_mcp_call", R"({"server":"fs","tool":"read","arguments":{"a":1}})",
       R"({"arguments":"{\"a\":1}","call_id":"c","id":"mcp_c","name":"read","server_label":"fs","status":"completed","type":"mcp_tool_call"})",
       R"({"arguments":"{\"a\":1}","call_id":"c","id":"mcp_c","name":"read","server_label":"fs","status":"completed","type":"mcp_tool_call"})"},
      {"local_computer", std::nullopt,
       R"({"action":{"type":"unknown"},"call_id":"c","id":"cc_c","status":"completed","type":"computer_call"})",
       R"({"action":{"type":"unknown"},"call_id":"c","id":"cc_c","status":"completed","type":"computer_call"})"},
      {"lookup", std::nullopt,
       R"({"arguments":"{}","call_id":"c","id":"fc_c","name":"lookup","status":"completed","type":"function_call"})",
       R"({"arguments":"{}","call_id":"c","id":"fc_c","name":"lookup","status":"completed","type":"function_call"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments.value_or("<none>"));
    EXPECT_EQ(json::to_string(tool_call_item("c", c.name, c.arguments, kBlockingReplyCalls).to_value()), c.blocking);
    EXPECT_EQ(json::to_string(tool_call_item("c", c.name, c.arguments, kStreamedCalls).to_value()), c.streamed);
  }
}

// What a request offered its client, as the chat tools hold it: a
// namespace's tools, a function the client itself named like one of them
// (before the namespace that makes the same name), a client-side tool
// search.
OfferedCalls offered_by_client() {
  return OfferedCalls::of(chat_tools(testing::json_of(
      R"([{"type":"namespace","name":"mcp__everything","tools":[{"type":"function","name":"echo"},)"
      R"({"type":"custom","name":"add"}]},{"type":"function","name":"a__b"},)"
      R"({"type":"namespace","name":"a__","tools":[{"type":"function","name":"b"},{"type":"function","name":"c"}]},)"
      R"({"type":"namespace","name":"empty"},{"type":"tool_search","execution":"client"}])")
                                             .get<std::vector<json::Value>>()));
}

// A call goes back in the form the client offered its function in; only
// the names the namespace rule made for the tools the upstream was offered
// map back.
TEST(ToolCallItem, CallsGoBackAsTheClientOfferedThem) {
  struct Case {
    std::string_view name;
    std::string_view item;
  };
  const Case cases[] = {
      {"mcp__everything__echo",
       R"({"arguments":"{\"m\":1}","call_id":"c","id":"fc_c","name":"echo","namespace":"mcp__everything","status":"completed",)"
       R"("type":"function_call"})"},
      {"mcp__everything__add",
       R"({"arguments":"{\"m\":1}","call_id":"c","id":"fc_c","name":"add","namespace":"mcp__everything","status":"completed",)"
       R"("type":"function_call"})"},
      {"a__c",
       R"({"arguments":"{\"m\":1}","call_id":"c","id":"fc_c","name":"c","namespace":"a__","status":"completed",)"
       R"("type":"function_call"})"},
      {"a__b",  // the client's own function: the first of the name
       R"({"arguments":"{\"m\":1}","call_id":"c","id":"fc_c","name":"a__b","status":"completed","type":"function_call"})"},
      {"empty", R"({"arguments":"{\"m\":1}","call_id":"c","id":"fc_c","name":"empty","status":"completed","type":"function_call"})"},
      {"tool_search",
       R"({"arguments":{"m":1},"call_id":"c","execution":"client","id":"tsc_c","status":"completed","type":"tool_search_call"})"},
  };
  const OfferedCalls offered = offered_by_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const ToolCallMapping* mapping : {&kBlockingReplyCalls, &kStreamedCalls}) {
      EXPECT_EQ(json::to_string(tool_call_item("c", c.name, R"({"m":1})", *mapping, offered).to_value()), c.item);
    }
  }
  // Tool search arguments that are not JSON stay their text.
  EXPECT_EQ(tool_call_item("c", "tool_search", "{oops", kStreamedCalls, offered).search_arguments, json::Value("{oops"));
  // Without a client-side tool search, or a namespace, a call keeps its name.
  const OfferedCalls hosted = OfferedCalls::of(chat_tools(
      testing::json_of(R"([{"type":"tool_search"},{"type":"tool_search","execution":"server","name":"x__y"}])")
          .get<std::vector<json::Value>>()));
  for (std::string_view name : {"tool_search", "x__y", "mcp__everything__echo"}) {
    SCOPED_TRACE(name);
    const ResponsesOutputItem item = tool_call_item("c", name, "{}", kStreamedCalls, hosted);
    EXPECT_EQ(item.type, "function_call");
    EXPECT_EQ(item.name, std::string(name));
    EXPECT_FALSE(item.namespace_name.has_value());
  }
}

// A call item sent back is the call the upstream made: mapped again, it
// gives the same item, whichever of the two mappings made it.
TEST(ChatToolCall, GivesBackTheCallThatMadeTheItem) {
  struct Case {
    std::string_view name;
    std::optional<std::string> arguments;
  };
  const OfferedCalls offered = offered_by_client();
  const Case cases[] = {
      {"lookup", R"({"q":"x"})"},
      {"mcp__everything__echo", R"({"message":"hi"})"},
      {"a__c", "{}"},
      {"tool_search", R"({"query":"echo","limit":2})"},
      {"local_mcp_call", R"({"server_label":"fs","tool":"read","arguments":{"path":"/a","n":[1,2]}})"},
      {"local_mcp_call", R"({"server":"fs","name":"read"})"},
      {"local_mcp_call", "{oops"},
      {"local_computer", R"({"type":"click","x":1,"y":2})"},
      {"local_computer", std::nullopt},
  };
  for (const Case& c : cases) {
    for (const ToolCallMapping* mapping : {&kBlockingReplyCalls, &kStreamedCalls}) {
      SCOPED_TRACE(std::string(c.name) + " " + c.arguments.value_or("<none>") +
                   (mapping == &kStreamedCalls ? " streamed" : " blocking"));
      const json::Value item = tool_call_item("c", c.name, c.arguments, *mapping, offered).to_value();
      const std::optional<json::Value> call = chat_tool_call(item);
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ((*call)["id"], "c");
      EXPECT_EQ((*call)["type"], "function");
      const json::Value& function = (*call)["function"];
      EXPECT_EQ(function["name"], c.name);
      EXPECT_EQ(json::to_string(tool_call_item("c", function["name"].get<std::string>(),
                                               function["arguments"].get<std::string>(), *mapping, offered)
                                    .to_value()),
                json::to_string(item));
    }
  }
  // Items of other types are no calls of the model, nor is a hosted tool
  // search's call.
  for (const json::Value& other : {json::Value{{"type", "mcp_call"}}, json::Value{{"type", "message"}},
                                   json::Value{{"type", "function_call_output"}}, json::Value{{"type", "tool_search_call"}},
                                   json::Value{{"type", "tool_search_call"}, {"execution", "server"}}}) {
    SCOPED_TRACE(json::to_string(other));
    json::Value item = other;
    item["call_id"] = "c";
    EXPECT_FALSE(chat_tool_call(item).has_value());
  }
}

}  // namespace
}  // namespace morlith::translate
