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

}  // namespace
}  // namespace morlith::translate
