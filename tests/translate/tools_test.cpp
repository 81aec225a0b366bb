/*
 * Tests how request tool descriptions become function-style tool trees: convert_tool rewrites one
 * tool according to its "type", convert_request_tools flattens a whole list and drops top-level
 * search tools, and chat_tools must write what converting and then deduplicating by name would
 * give. Each input is JSON text parsed by testing::json_of. Each output is compared as text from
 * json::to_string, and the expected strings list object keys alphabetically, so they depend on how
 * the writer orders members. Table-driven tests wrap each row in SCOPED_TRACE so a failure names
 * its input.
 */
#include "translate/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/log_capture.hpp"
#include "support/json_text.hpp"

namespace morlith::translate {
namespace {

// Parses, converts and serializes in one step so a row can compare a whole converted tree as a
// single string.
std::string convert_text(std::string_view tool) { return json::to_string(convert_tool(testing::json_of(tool))); }

// convert_request_tools takes a vector rather than a JSON array, so the parsed list is split into
// elements first, and the results are gathered back into one array so the flattened output
// serializes as one text.
std::string convert_list_text(std::string_view tools) {
  std::vector<json::Value> in;
  // Every list given here is a JSON array, and iterating it yields its elements in order.
  for (const json::Value& t : testing::json_of(tools)) in.push_back(t);
  json::Value out = json::Value::array();
  // Each result is moved because the returned vector is a temporary that is discarded after the
  // loop.
  for (json::Value& t : convert_request_tools(in)) out.push_back(std::move(t));
  return json::to_string(out);
}


// One row of input text and expected serialized output; both views point at string literals, so
// they stay valid for the whole test.
struct ToolsCase {
  std::string_view in;
  std::string_view out;
};

TEST(ConvertTool, CopiesOrDefaultsTheMembersOfEachKind) {
  // Kind names match case-sensitively: "Custom" takes the generic path. In the function kind only
  // name, description, parameters and strict are copied, so "extra" is lost. In the generic kind a
  // present name is kept even when it is null, otherwise the type string is used, and the default
  // description ends with the type, or with nothing when the type is missing or not a string. The
  // custom rows yield an empty description even when one is given.
  const ToolsCase cases[] = {
      // function: only the present members, unvalidated, "strict" kept
      {R"({"type":"function","name":"f"})", R"({"function":{"name":"f"},"type":"function"})"},
      {R"({"type":"function","name":5,"description":"d","parameters":null,"strict":true,"extra":1})",
       R"({"function":{"description":"d","name":5,"parameters":null,"strict":true},"type":"function"})"},
      {R"({"type":"function"})", R"({"function":{},"type":"function"})"},
      // generic: named after the type, default description, "strict" dropped
      {R"({"type":"image_generation","strict":true})",
       R"({"function":{"description":"Zorov tool: image_generation","name":"image_generation"},"type":"function"})"},
      {R"({})", R"({"function":{"description":"Zorov tool: ","name":""},"type":"function"})"},
      {R"({"type":7,"name":null,"parameters":{"a":1}})",
       R"({"function":{"description":"Zorov tool: ","name":null,"parameters":{"a":1}},"type":"function"})"},
      {R"({"type":"Custom","description":"kept"})",
       R"({"function":{"description":"kept","name":"Custom"},"type":"function"})"},
      // custom: one "input" string named after the tool
      {R"({"type":"custom"})",
       R"({"function":{"description":"","name":"custom_tool","parameters":{"properties":{"input":{"description":"Input for custom_tool","type":"string"}},"type":"object"}},"type":"function"})"},
      {R"({"type":"custom","name":"grep","description":3,"strict":true})",
       R"({"function":{"description":"","name":"grep","parameters":{"properties":{"input":{"description":"Input for grep","type":"string"}},"type":"object"}},"type":"function"})"},
      // local shell: its own parameters, null included
      {R"({"type":"local_shell"})",
       R"({"function":{"description":"","name":"local_shell","parameters":{"type":"object"}},"type":"function"})"},
      {R"({"type":"local_shell","name":"sh","description":"run","parameters":null})",
       R"({"function":{"description":"run","name":"sh","parameters":null},"type":"function"})"},
      // a "function" member means the tool is converted already
      {R"({"type":"custom","name":"x","function":null})", R"({"function":null,"name":"x","type":"custom"})"},
      {R"({"type":"mcp","function":{"name":"m"}})", R"({"function":{"name":"m"},"type":"mcp"})"},
      {R"({"type":"namespace","name":"n","function":1})", R"({"function":1,"name":"n","type":"namespace"})"},
      // not an object: copied
      {"null", "null"},
      {"3", "3"},
      {R"("web_search")", R"("web_search")"},
      {R"([{"type":"custom"}])", R"([{"type":"custom"}])"},
  };
  // SCOPED_TRACE adds the input text to any failure message from this iteration, so the failing
  // row is identifiable.
  for (const ToolsCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convert_text(c.in), c.out);
  }
}

// A custom tool named apply_patch gets the full shell-command schema, with only "cmd" required,
// instead of the single "input" string that other custom tools get; its description is kept from
// the input.
TEST(ConvertTool, ApplyPatchTakesTheShellCommandSchema) {
  EXPECT_EQ(
      convert_text(R"({"type":"custom","name":"apply_patch","description":"Edit files."})"),
      R"({"function":{"description":"Edit files.","name":"apply_patch","parameters":{"properties":{)"
      R"("cmd":{"description":"Shell command to execute.","type":"string"},)"
      R"("justification":{"description":"Justification for running outside sandbox (only when sandbox_permissions is require_escalated).","type":"string"},)"
      R"("login":{"description":"Whether to run the shell with -l/-i semantics. Defaults to true.","type":"boolean"},)"
      R"("max_output_tokens":{"description":"Maximum number of tokens to return.","type":"number"},)"
      R"("prefix_rule":{"description":"Prefix command pattern for future sandbox escalation.","items":{"type":"string"},"type":"array"},)"
      R"("sandbox_permissions":{"description":"Sandbox permissions. Defaults to \"use_default\".","type":"string"},)"
      R"("shell":{"description":"Shell binary to launch. Defaults to the user's default shell.","type":"string"},)"
      R"("tty":{"description":"Whether to allocate a TTY for the command. Defaults to false (plain pipes).","type":"boolean"},)"
      R"("workdir":{"description":"Optional working directory to run the command in; defaults to the turn cwd.","type":"string"},)"
      R"("yield_time_ms":{"description":"How long to wait (ms) for output before yielding.","type":"number"}},)"
      R"("required":["cmd"],"type":"object"}},"type":"function"})");
}

// Both computer-use types become one function named local_computer. The display size is written
// into the description as width x height. The "environment" member does not appear anywhere in the
// output, and the parameter schema is fixed, with only the action "type" required.
TEST(ConvertTool, ComputerUseBecomesLocalComputer) {
  EXPECT_EQ(
      convert_text(R"({"type":"computer_use_preview","display_width":1280,"display_height":800,"environment":"browser"})"),
      R"({"function":{"description":"Bridge for Responses computer_use. Request one local browser/computer action for a 1280x800 display and wait for a computer_call_output screenshot before continuing.",)"
      R"("name":"local_computer","parameters":{"properties":{)"
      R"("button":{"type":"string"},"display":{"type":"string"},"environment":{"type":"string"},)"
      R"("keys":{"items":{"type":"string"},"type":"array"},)"
      R"("scroll_x":{"type":"number"},"scroll_y":{"type":"number"},"text":{"type":"string"},)"
      R"("type":{"description":"Computer action type.","enum":["screenshot","click","double_click","scroll","keypress","type","wait","open_url"],"type":"string"},)"
      R"("url":{"type":"string"},"x":{"type":"number"},"y":{"type":"number"}},)"
      R"("required":["type"],"type":"object"}},"type":"function"})");
}

// Only a JSON integer literal of zero or more is accepted as a dimension: 1280.0 and 1e3 fall back
// even though their values are whole numbers, so the check follows how the number was written.
// Each dimension defaults on its own; the last row keeps a height of 2^64-1 while the width falls
// back to 1024.
TEST(ConvertTool, DisplaySizeIsANonNegativeIntegerElseTheDefault) {
  struct SizeCase {
    std::string_view tool;
    std::string_view size;
  };
  const SizeCase cases[] = {
      {R"({"type":"computer_use"})", "1024x768"},
      {R"({"type":"computer_use","display_width":1280.5})", "1024x768"},
      {R"({"type":"computer_use","display_width":1280.0})", "1024x768"},
      {R"({"type":"computer_use","display_width":1e3})", "1024x768"},
      {R"({"type":"computer_use","display_width":-1})", "1024x768"},
      {R"({"type":"computer_use","display_width":"1280"})", "1024x768"},
      {R"({"type":"computer_use","display_width":null,"display_height":true})", "1024x768"},
      {R"({"type":"computer_use","display_width":0,"display_height":0})", "0x0"},
      {R"({"type":"computer_use_preview","display_height":18446744073709551615})",
       "1024x18446744073709551615"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.tool);
    // Both type spellings are expected to produce the same function name, with only the size part
    // of the description differing.
    const json::Value f = convert_tool(testing::json_of(c.tool));
    EXPECT_EQ(f["function"]["name"], "local_computer");
    EXPECT_EQ(f["function"]["description"],
              "Bridge for Responses computer_use. Request one local browser/computer action for a " +
                  std::string(c.size) +
                  " display and wait for a computer_call_output screenshot before continuing.");
  }
}

// An MCP tool becomes local_mcp_call with a fixed schema requiring "tool" and "arguments"; only
// the description carries the server, here the string server_label.
TEST(ConvertTool, McpBecomesLocalMcpCall) {
  EXPECT_EQ(convert_text(R"({"type":"mcp","server_label":"docs","server_url":"https://x","require_approval":"never"})"),
            R"({"function":{"description":"Bridge for Responses remote MCP tool calls against docs. Return a tool name and JSON arguments for the local MCP executor.",)"
            R"("name":"local_mcp_call","parameters":{"properties":{)"
            R"("arguments":{"description":"JSON arguments for the MCP tool.","type":"object"},)"
            R"("server_label":{"description":"MCP server label or URL.","type":"string"},)"
            R"("tool":{"description":"MCP tool name to call.","type":"string"}},)"
            R"("required":["tool","arguments"],"type":"object"}},"type":"function"})");

  // Expected server text for each row. The rows show server_url used only where there is no
  // server_label member and server_url is a string. A server_label that is present but not a
  // string, even null, gives the fixed fallback text.
  struct ServerCase {
    std::string_view tool;
    std::string_view server;
  };
  const ServerCase cases[] = {
      {R"({"type":"mcp","server_label":7,"server_url":"https://x"})", "remote_mcp"},
      {R"({"type":"mcp","server_label":null,"server_url":"https://x"})", "remote_mcp"},
      {R"({"type":"remote_mcp","server_url":"https://x"})", "https://x"},
      {R"({"type":"remote_mcp","server_url":1})", "remote_mcp"},
      {R"({"type":"mcp"})", "remote_mcp"},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.tool);
    // The function name stays local_mcp_call in every row; only the server part of the description
    // changes.
    const json::Value f = convert_tool(testing::json_of(c.tool));
    EXPECT_EQ(f["function"]["name"], "local_mcp_call");
    EXPECT_EQ(f["function"]["description"],
              "Bridge for Responses remote MCP tool calls against " + std::string(c.server) +
                  ". Return a tool name and JSON arguments for the local MCP executor.");
  }
}

// A namespace converts to an array of its tools, each name prefixed with the namespace name minus
// one trailing "__", followed by "__". So "fs" and "fs__" both give "fs__read", "a____" gives
// "a____f", "__" gives "__f", "_" gives "___f", and a missing name gives the prefix "namespace".
TEST(ConvertTool, NamespacePrefixesItsNamedFunctions) {
  // When no converted tool carries a string name, one function is emitted under the namespace name
  // itself, without stripping "x__". Its description is copied only when it is a string, and a
  // "tools" member that is an object counts as no tools.
  const ToolsCase cases[] = {
      // search tools inside a namespace are converted, not skipped
      {R"({"type":"namespace","name":"fs__","tools":[{"type":"function","name":"read"},{"type":"web_search"}]})",
       R"([{"function":{"name":"fs__read"},"type":"function"},)"
       R"({"function":{"description":"Zorov tool: web_search","name":"fs__web_search"},"type":"function"}])"},
      {R"({"type":"namespace","name":"fs","tools":[{"type":"function","name":"read","strict":false}]})",
       R"([{"function":{"name":"fs__read","strict":false},"type":"function"}])"},
      // only one trailing "__" comes off
      {R"({"type":"namespace","name":"a____","tools":[{"type":"function","name":"f"}]})",
       R"([{"function":{"name":"a____f"},"type":"function"}])"},
      {R"({"type":"namespace","name":"__","tools":[{"type":"function","name":"f"}]})",
       R"([{"function":{"name":"__f"},"type":"function"}])"},
      {R"({"type":"namespace","name":"_","tools":[{"type":"function","name":"f"}]})",
       R"([{"function":{"name":"___f"},"type":"function"}])"},
      {R"({"type":"namespace","tools":[{"type":"function","name":"f"}]})",
       R"([{"function":{"name":"namespace__f"},"type":"function"}])"},
      // a converted tool passed through keeps its other members
      {R"({"type":"namespace","name":"n","tools":[{"function":{"name":"g","x":1},"y":2}]})",
       R"([{"function":{"name":"n__g","x":1},"y":2}])"},
      // unnamed results are dropped; a nested namespace too
      {R"({"type":"namespace","name":"n","tools":[null,{"type":"function"},{"type":"function","name":3},)"
       R"({"type":"namespace","name":"inner","tools":[{"type":"function","name":"f"}]},{"type":"custom","name":"c"}]})",
       R"([{"function":{"description":"","name":"n__c","parameters":{"properties":{"input":{"description":"Input for c","type":"string"}},"type":"object"}},"type":"function"}])"},
      // nothing named: one function under the namespace's full name
      {R"({"type":"namespace","name":"x"})", R"([{"function":{"description":"","name":"x"},"type":"function"}])"},
      {R"({"type":"namespace","name":"x__","description":"d","tools":[]})",
       R"([{"function":{"description":"d","name":"x__"},"type":"function"}])"},
      {R"({"type":"namespace","name":"x","tools":{"a":{"type":"function","name":"f"}}})",
       R"([{"function":{"description":"","name":"x"},"type":"function"}])"},
      {R"({"type":"namespace","name":"x","tools":[{"type":"function","name":null}]})",
       R"([{"function":{"description":"","name":"x"},"type":"function"}])"},
      {R"({"type":"namespace","name":1,"description":2})",
       R"([{"function":{"description":"","name":"namespace"},"type":"function"}])"},
  };
  // Each namespace row compares against an array text, because convert_tool returns an array for
  // this kind.
  for (const ToolsCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convert_text(c.in), c.out);
  }
}

// One INFO line is written for each local_shell converted, including the ones inside a namespace.
// A tool that already has a "function" member is passed through without logging, and a custom tool
// merely named local_shell does not log either.
TEST(ConvertTool, LogsEachLocalShellItConverts) {
  struct LogCase {
    std::string_view tool;
    std::size_t lines;
  };
  const LogCase cases[] = {
      {R"({"type":"local_shell"})", 1},
      {R"({"type":"namespace","name":"n","tools":[{"type":"local_shell"},{"type":"local_shell","name":"b"}]})", 2},
      {R"({"type":"local_shell","function":{}})", 0},
      {R"({"type":"custom","name":"local_shell"})", 0},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string text;
    {
      // The capture is scoped so its text is read while it is still active; the braces end it
      // before the comparison.
      testing_support::LogCapture capture;
      (void)convert_tool(testing::json_of(c.tool));
      text = capture.text();
    }
    std::string want;
    // Expected log text is the exact line, trailing newline included, repeated once per
    // conversion, so zero conversions must produce empty text.
    for (std::size_t i = 0; i < c.lines; ++i) want += "INFO morlith::translate: 🐚 local_shell tool converted\n";
    EXPECT_EQ(text, want);
  }
}

// At the top level, web_search, web_search_preview, file_search and file_search_preview are
// dropped even when they already carry a "function" member. A nested array is spliced in only one
// level deep, so [[]] contributes nothing.
TEST(ConvertRequestTools, SkipsTopLevelSearchToolsAndFlattens) {
  const ToolsCase cases[] = {
      {R"([{"type":"web_search_preview"},{"type":"file_search"}])", "[]"},
      {R"([{"type":"web_search","function":{"name":"w"}},{"type":"file_search_preview"}])", "[]"},
      {R"([])", "[]"},
      // values that are not objects pass unconverted; an array gives its elements
      {R"([null,3,[{"type":"custom"}],"s"])", R"([null,3,{"type":"custom"},"s"])"},
      {R"([[]])", "[]"},
      // near misses of the search types are converted
      {R"([{"type":"Web_Search"}])", R"([{"function":{"description":"Zorov tool: Web_Search","name":"Web_Search"},"type":"function"}])"},
      // namespaces splice in; duplicates stay for the caller to drop
      {R"([{"type":"web_search"},{"type":"namespace","name":"fs__","tools":[{"type":"function","name":"read"},{"type":"web_search"}]},)"
       R"({"type":"namespace","name":"empty","tools":[null]},{"type":"function","name":"z"}])",
       R"([{"function":{"name":"fs__read"},"type":"function"},)"
       R"({"function":{"description":"Zorov tool: web_search","name":"fs__web_search"},"type":"function"},)"
       R"({"function":{"description":"","name":"empty"},"type":"function"},)"
       R"({"function":{"name":"z"},"type":"function"}])"},
  };
  // Rows go through convert_list_text, so the expected text is the flattened array after splicing.
  for (const ToolsCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convert_list_text(c.in), c.out);
  }
}

// Two MCP tools both become local_mcp_call and the two computer-use types both become
// local_computer. None of these are removed, and the two MCP descriptions differ only by server
// label.
TEST(ConvertRequestTools, KeepsRepeatedFunctionNames) {
  const std::vector<json::Value> out = convert_request_tools(
      {testing::json_of(R"({"type":"mcp","server_label":"a"})"), testing::json_of(R"({"type":"mcp","server_label":"b"})"),
       testing::json_of(R"({"type":"computer_use"})"), testing::json_of(R"({"type":"computer_use_preview"})")});
  // ASSERT stops the test here, so the indexing below never reads past the end.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["function"]["name"], "local_mcp_call");
  EXPECT_EQ(out[1]["function"]["name"], "local_mcp_call");
  EXPECT_NE(out[0]["function"]["description"], out[1]["function"]["description"]);
  EXPECT_EQ(out[2]["function"]["name"], "local_computer");
  EXPECT_EQ(out[3]["function"]["name"], "local_computer");
}

// The chat request's tools are written without the trees convert_tool()
// builds; they must read as those trees would, deduplicated by name.
TEST(ChatTools, WriteWhatTheConvertedTreesWouldWithTheFirstOfEachName) {
  // The lists cover escaped and non-ASCII description text, missing, non-string and empty names,
  // repeated names whose parameters differ, a pre-converted tool whose inner name differs from its
  // outer one, skipped search tools and non-objects, and a namespace whose prefixed name collides
  // with a top-level function.
  const std::string_view lists[] = {
      R"([])",
      R"([{"type":"function","name":"f","description":"d\u00e9 \"q\"\n","parameters":{"type":"object",)"
      R"("properties":{"b":{"type":"string"},"a":{"enum":[1,2.5,null,true]}},"required":["a"]},"strict":false,"x":1}])",
      R"([{"type":"function"},{"type":"function","name":7},{"type":"function","name":""},{"type":"function","name":""}])",
      R"([{"type":"function","name":"f","parameters":{}},{"type":"function","name":"f","parameters":{"x":1}},)"
      R"({"type":"custom","name":"f"},{"type":"custom","name":"g"},{"type":"function","name":"g"}])",
      R"([{"type":"function","function":{"name":"pre"},"name":"other"},{"type":"function","name":"pre"}])",
      R"([{"type":"web_search"},{"type":"file_search"},null,3,[{"type":"function","name":"in"}],"s"])",
      R"([{"type":"namespace","name":"ns__","tools":[{"type":"function","name":"a"},{"type":"function","name":"a"}]},)"
      R"({"type":"function","name":"ns__a"},{"type":"mcp","server_label":"a"},{"type":"computer_use"},)"
      R"({"type":"local_shell"},{"type":"custom","name":"apply_patch"},{"type":"image_generation"}])",
  };
  for (std::string_view list : lists) {
    SCOPED_TRACE(list);
    std::vector<json::Value> in;
    for (const json::Value& t : testing::json_of(list)) in.push_back(t);
    // The expected result is built from the public pieces: convert the list, turn each tree into a
    // ChatTool, and keep only the first tree for each name.
    std::vector<ChatTool> want;
    std::vector<std::string> names;
    for (const json::Value& tree : convert_request_tools(in)) {
      ChatTool tool = ChatTool::of(tree);
      // Only tools whose name is set take part in deduplication; tools without a name are all
      // kept.
      if (tool.name && std::find(names.begin(), names.end(), *tool.name) != names.end()) continue;
      if (tool.name) names.push_back(*tool.name);
      want.push_back(std::move(tool));
    }
    // chat_tools gets the raw list, not the converted trees, and must still match the step-by-step
    // result.
    const std::vector<ChatTool> got = chat_tools(in);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Only text and name are compared, field by field, so a mismatch shows which tool and which
      // field differ.
      EXPECT_EQ(got[i].text, want[i].text);
      EXPECT_EQ(got[i].name, want[i].name);
    }
  }
}

}  // namespace
}  // namespace morlith::translate
