// File: executor/tool_policy.hpp
//
// ToolPolicy: the two allow-lists of local tool use, built at start-up from
// comma-separated settings (items trimmed, empty items dropped). An empty
// list allows everything of its kind.
//
// A request's tools are matched by name: an "mcp" or "remote_mcp" tool by
// the first present of "server_label", "server_url", "name" (a non-string
// value gives the empty name); a "computer_use" or "computer_use_preview"
// tool by the first present of "display", "environment" (a non-string
// value, or neither key, gives "default").
//
// Example:
//   auto p = ToolPolicy::from_settings("fs, git", "");
//   p.allows_mcp("fs");        // true
//   p.allows_display("any");   // true (empty list)
//   ToolPolicy::mcp_server_of({{"type","mcp"},{"server_url","http://x"}});  // "http://x"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace morlith {

struct ToolPolicy {
  std::vector<std::string> allowed_mcp_servers;
  std::vector<std::string> allowed_computer_displays;

  [[nodiscard]] static ToolPolicy from_settings(std::string_view mcp_servers, std::string_view computer_displays);

  [[nodiscard]] bool allows_mcp(std::string_view server) const;
  [[nodiscard]] bool allows_display(std::string_view display) const;

  // The name an MCP tool is matched by, or none when `tool` is not one.
  [[nodiscard]] static std::optional<std::string> mcp_server_of(const json::Value& tool);
  // The display a computer tool is matched by, or none when `tool` is not one.
  [[nodiscard]] static std::optional<std::string> display_of(const json::Value& tool);
};

}  // namespace morlith
