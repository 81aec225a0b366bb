/*
 * Decides whether a tool may run under the read-only policy. The name rule lower-cases the name,
 * splits it into runs of ASCII letters and digits, and refuses it when any run equals one of
 * kWriteVerbs. The metadata rule finds the tool in a tools/list result and follows its boolean
 * annotations, falling back to the name rule whenever they settle nothing.
 */
#include "executor/read_only.hpp"

#include <array>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "json/access.hpp"

namespace morlith {
namespace {

constexpr std::array<std::string_view, 17> kWriteVerbs = {
    "write", "create", "delete", "remove", "rm",      "move", "rename", "patch", "edit",
    "update", "insert", "replace", "append", "mkdir", "touch", "save",  "upload"};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// true / false for a JSON boolean, -1 for anything else (absent included).
int hint(const json::Value* annotations, std::string_view key) {
  const json::Value* v = json::member(annotations, key);
  if (!v || !v->is_boolean()) return -1;
  return v->get<bool>() ? 1 : 0;
}

}  // namespace

bool read_only_tool_allowed(std::string_view tool_name) {
  // Lower-casing lets "DELETE_item" match the verb "delete".
  const std::string lower = to_ascii_lower(tool_name);
  std::vector<std::string_view> tokens;
  const std::string_view name = lower;
  // Every byte that is not an ASCII letter or digit separates tokens, non-ASCII UTF-8 bytes
  // included: "rm-rf" gives "rm" and "rf".
  for (std::size_t i = 0; i < name.size();) {
    if (!is_ascii_alnum(name[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < name.size() && is_ascii_alnum(name[j])) ++j;
    tokens.push_back(name.substr(i, j - i));
    i = j;
  }
  // "_" separates tokens, so a name equal to a verb, or beginning with
  // "<verb>_" or ending with "_<verb>", always has that verb as a token.
  for (std::string_view verb : kWriteVerbs) {
    for (std::string_view token : tokens) {
      // Only whole tokens match, so "removed" and "saved" pass.
      if (token == verb) return false;
    }
  }
  return true;
}

bool mcp_tool_allowed_by_metadata(std::string_view tool_name, const json::Value* tools_list) {
  const json::Value* tools = json::member(tools_list, "tools");
  if (!tools || !tools->is_array() || tools->empty()) return read_only_tool_allowed(tool_name);
  for (const json::Value& tool : *tools) {
    const json::Value* name = json::member(tool, "name");
    if (!name || !name->is_string() || name->get_ref<const std::string&>() != tool_name) continue;
    const json::Value* annotations = json::member(tool, "annotations");
    // destructiveHint true refuses even when readOnlyHint is also true.
    if (hint(annotations, "destructiveHint") == 1) return false;
    switch (hint(annotations, "readOnlyHint")) {
      case 1: return true;
      case 0: return false;
      default: return read_only_tool_allowed(tool_name);
    }
  }
  // A name that no listed tool has falls back to the name rule.
  return read_only_tool_allowed(tool_name);
}

}  // namespace morlith
