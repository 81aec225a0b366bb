/*
 * Checks how ToolPolicy::from_settings parses a comma-separated server list, and the static
 * helpers that pull an MCP server name or a computer display out of a tool's JSON.
 */
#include "executor/tool_policy.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace morlith {
namespace {

TEST(ToolPolicy, ListsAndNames) {
  // Items are trimmed of Unicode white space (an ideographic space, say).
  auto p = ToolPolicy::from_settings(" fs , ,git,\u3000docs\u3000,\u00a0", "");
  EXPECT_EQ(p.allowed_mcp_servers, (std::vector<std::string>{"fs", "git", "docs"}));
  EXPECT_TRUE(p.allows_mcp("docs"));
  EXPECT_TRUE(p.allowed_computer_displays.empty());
  EXPECT_TRUE(p.allows_mcp("fs"));
  EXPECT_FALSE(p.allows_mcp("FS"));
  EXPECT_TRUE(p.allows_display("anything"));

  struct Case {
    std::string_view tool;
    std::optional<std::string> server, display;
  };
  // server_label comes first, and server_url is used for remote_mcp. A label that is not a string,
  // or no label, gives an empty name. computer_use_preview takes its display from environment,
  // while computer_use with a missing or null display gives "default". Function tools give
  // neither.
  const Case cases[] = {
      {R"({"type":"mcp","server_label":"a","server_url":"u"})", "a", std::nullopt},
      {R"({"type":"remote_mcp","server_url":"u","name":"n"})", "u", std::nullopt},
      {R"({"type":"mcp","server_label":5,"server_url":"u"})", "", std::nullopt},
      {R"({"type":"mcp"})", "", std::nullopt},
      {R"({"type":"computer_use_preview","environment":"browser"})", std::nullopt, "browser"},
      {R"({"type":"computer_use","display":null,"environment":"e"})", std::nullopt, "default"},
      {R"({"type":"computer_use"})", std::nullopt, "default"},
      {R"({"type":"function","name":"f"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto tool = *json::parse(c.tool);
    EXPECT_EQ(ToolPolicy::mcp_server_of(tool), c.server);
    EXPECT_EQ(ToolPolicy::display_of(tool), c.display);
  }
}

}  // namespace
}  // namespace morlith
