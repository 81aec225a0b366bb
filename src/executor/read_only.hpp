// File: executor/read_only.hpp
//
// The read-only tool policy: whether a local MCP server configured with
// `read_only` (the default) may run a tool. What the server says about the
// tool in its tools list decides first ("destructiveHint" true refuses,
// then "readOnlyHint" true allows and false refuses); without a usable hint
// a rule on the name decides: a name is refused when one of its tokens
// (maximal runs of ASCII letters and digits, lower-cased) is a write verb
// such as "write", "delete" or "mkdir".
//
// Example:
//   read_only_tool_allowed("read_file");     // true
//   read_only_tool_allowed("Write-File");    // false ("write" is a token)
//   read_only_tool_allowed("WriteFile");     // true (one token, "writefile")
//   mcp_tool_allowed_by_metadata("delete_file",
//       json::parse(R"({"tools":[{"name":"delete_file",
//                   "annotations":{"readOnlyHint":true}}]})").value());  // true
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "json/value.hpp"

namespace morlith {

// read_only_tool_allowed()
//
// The name rule alone: true when no token of `tool_name` is a write verb.
// Never fails.
[[nodiscard]] bool read_only_tool_allowed(std::string_view tool_name);

// mcp_tool_allowed_by_metadata()
//
// `tools_list` is the "result" of the server's "tools/list" answer, or null
// when there is none. The first listed tool named exactly `tool_name`
// decides by its annotations; a missing list, a list without a non-empty
// "tools" array, an unlisted tool and a tool without a boolean hint fall
// back to the name rule. Never fails.
[[nodiscard]] bool mcp_tool_allowed_by_metadata(std::string_view tool_name, const json::Value* tools_list);

}  // namespace morlith
