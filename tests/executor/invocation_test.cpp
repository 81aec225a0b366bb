/*
 * Checks how McpToolInvocation and ComputerActionInvocation are built from response-item JSON, and
 * how the two output types shape a failure. Each table case parses an item and compares whether an
 * invocation results. Where one does, it compares the extracted fields.
 */
#include "executor/invocation.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

TEST(McpToolInvocation, FromResponseItem) {
  struct Case {
    std::string_view item;
    bool some;
    std::string_view label, tool, args;
  };
  // Other item types give no invocation. For mcp_tool_call, a missing or non-string server_label
  // or name falls back to remote_mcp and unknown. A string arguments value is parsed as JSON, and
  // an unparsable one is kept as a JSON string. A non-string value such as [1,2] is kept as is.
  const Case cases[] = {
      {R"({"type":"function_call","name":"x"})", false, "", "", ""},
      {R"({"type":"mcp_tool_call"})", true, "remote_mcp", "unknown", "{}"},
      {R"({"type":"mcp_tool_call","server_label":"fs","name":"read","arguments":"{\"p\":1}"})", true, "fs", "read",
       R"({"p":1})"},
      {R"({"type":"mcp_tool_call","server_label":3,"name":null,"arguments":"not json"})", true, "remote_mcp",
       "unknown", R"("not json")"},
      {R"({"type":"mcp_tool_call","arguments":[1,2]})", true, "remote_mcp", "unknown", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // Every item text here is valid JSON, so the parse result is dereferenced without a check.
    auto inv = McpToolInvocation::from_response_item(*json::parse(c.item));
    ASSERT_EQ(inv.has_value(), c.some);
    if (!c.some) continue;
    EXPECT_EQ(inv->server_label, c.label);
    EXPECT_EQ(inv->name, c.tool);
    EXPECT_EQ(json::to_string(inv->arguments), c.args);
  }
}

TEST(ComputerActionInvocation, DisplayFallsBackInOrder) {
  struct Case {
    std::string_view item;
    bool some;
    std::string_view display;
    bool named;
  };
  // A missing or non-string call_id gives no invocation. Display comes from action.display, else
  // action.environment, else the top-level display, else "default". A non-string action.display
  // skips environment and takes the top-level "i". display_named is true whenever some source
  // supplied the value, even "" or a literal "default".
  const Case cases[] = {
      {R"({"type":"computer_call"})", false, "", false},
      {R"({"type":"computer_call","call_id":5})", false, "", false},
      {R"({"type":"computer_call","call_id":"c"})", true, "default", false},
      {R"({"type":"computer_call","call_id":"c","action":{"display":"d1","environment":"e"},"display":"i"})", true,
       "d1", true},
      {R"({"type":"computer_call","call_id":"c","action":{"environment":"e"},"display":"i"})", true, "e", true},
      {R"({"type":"computer_call","call_id":"c","action":{"environment":""},"display":"i"})", true, "", true},
      {R"({"type":"computer_call","call_id":"c","action":{"display":1,"environment":"e"},"display":"i"})", true, "i",
       true},
      {R"({"type":"computer_call","call_id":"c","action":{"display":null}})", true, "default", false},
      {R"({"type":"computer_call","call_id":"c","action":{"display":"default"}})", true, "default", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto inv = ComputerActionInvocation::from_response_item(*json::parse(c.item));
    ASSERT_EQ(inv.has_value(), c.some);
    if (c.some) {
      EXPECT_EQ(inv->call_id, "c");
      EXPECT_EQ(inv->display, c.display);
      EXPECT_EQ(inv->display_named, c.named);
    }
  }
}

// failed() sets status "failed" and an error object whose type names the executor.
TEST(LocalOutputs, FailedCarriesTheExecutorErrorType) {
  EXPECT_EQ(json::to_string(McpToolOutput::failed("boom").output),
            R"({"error":{"message":"boom","type":"mcp_executor_error"}})");
  auto cc = ComputerActionOutput::failed("no");
  EXPECT_EQ(cc.status, "failed");
  EXPECT_EQ(json::to_string(cc.output), R"({"error":{"message":"no","type":"computer_executor_error"}})");
}

}  // namespace
}  // namespace morlith
