#include "translate/tool_call_item.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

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
      {"lookup", std::nullopt, R"({"call_id":"c","id":"fc_c","name":"lookup","status":"completed","type":"function_call"})",
       R"({"call_id":"c","id":"fc_c","name":"lookup","status":"completed","type":"function_call"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments.value_or("<none>"));
    EXPECT_EQ(json::to_string(tool_call_item("c", c.name, c.arguments, kBlockingReplyCalls).to_value()), c.blocking);
    EXPECT_EQ(json::to_string(tool_call_item("c", c.name, c.arguments, kStreamedCalls).to_value()), c.streamed);
  }
}

// A call item sent back is the call the upstream made: mapped again, it
// gives the same item, whichever of the two mappings made it.
TEST(ChatToolCall, GivesBackTheCallThatMadeTheItem) {
  struct Case {
    std::string_view name;
    std::optional<std::string> arguments;
  };
  const Case cases[] = {
      {"lookup", R"({"q":"x"})"},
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
      const json::Value item = tool_call_item("c", c.name, c.arguments, *mapping).to_value();
      const std::optional<json::Value> call = chat_tool_call(item);
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ((*call)["id"], "c");
      EXPECT_EQ((*call)["type"], "function");
      const json::Value& function = (*call)["function"];
      EXPECT_EQ(function["name"], c.name);
      EXPECT_EQ(json::to_string(tool_call_item("c", function["name"].get<std::string>(),
                                               function["arguments"].get<std::string>(), *mapping)
                                    .to_value()),
                json::to_string(item));
    }
  }
  // Items of other types are no calls of the model.
  for (const char* type : {"mcp_call", "message", "function_call_output"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(chat_tool_call(json::Value{{"type", type}, {"call_id", "c"}}).has_value());
  }
}

}  // namespace
}  // namespace morlith::translate
