/*
 * Builds allow-lists of MCP servers and computer displays from comma-separated settings, and finds
 * which server or display a tool definition names. An empty list allows everything. Because
 * split_list trims each item and drops empty ones, a setting made only of commas and spaces also
 * allows everything.
 */
#include "executor/tool_policy.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "json/access.hpp"

namespace morlith {
namespace {

std::vector<std::string> split_list(std::string_view csv) {
  std::vector<std::string> items;
  while (true) {
    const auto comma = csv.find(',');
    // With no comma left, substr(0, npos) takes the rest of the text as the last item.
    const std::string_view item = trim_unicode_whitespace(csv.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

ToolPolicy ToolPolicy::from_settings(std::string_view mcp_servers, std::string_view computer_displays) {
  return ToolPolicy{split_list(mcp_servers), split_list(computer_displays)};
}

bool ToolPolicy::allows_mcp(std::string_view server) const {
  // Names are compared exactly, with case.
  return allowed_mcp_servers.empty() ||
         std::find(allowed_mcp_servers.begin(), allowed_mcp_servers.end(), server) != allowed_mcp_servers.end();
}

bool ToolPolicy::allows_display(std::string_view display) const {
  return allowed_computer_displays.empty() ||
         std::find(allowed_computer_displays.begin(), allowed_computer_displays.end(), display) !=
             allowed_computer_displays.end();
}

std::optional<std::string> ToolPolicy::mcp_server_of(const json::Value& tool) {
  const std::string type = json::string_member_or(tool, "type", "");
  // Tools of any other type give nothing, which the caller can tell apart from an empty server
  // name.
  if (type != "mcp" && type != "remote_mcp") return std::nullopt;
  // The first present key decides; a non-string value gives "".
  return json::string_or(json::first_member(tool, {"server_label", "server_url", "name"}), "");
}

std::optional<std::string> ToolPolicy::display_of(const json::Value& tool) {
  const std::string type = json::string_member_or(tool, "type", "");
  if (type != "computer_use" && type != "computer_use_preview") return std::nullopt;
  // With neither key present, the display is "default".
  return json::string_or(json::first_member(tool, {"display", "environment"}), "default");
}

}  // namespace morlith
