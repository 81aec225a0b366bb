/*
 * Table tests for the read-only rules. read_only_tool_allowed judges a tool by its name alone.
 * mcp_tool_allowed_by_metadata first looks up the tool in a tools/list answer and reads its
 * annotations, and falls back to the name rule when they give no usable boolean hint. Each row
 * runs under SCOPED_TRACE, so a failing row names itself.
 */
#include "executor/read_only.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace morlith {
namespace {

// The rows show that a write verb counts only as a whole token between separators such as
// underscore, dash, dot or space, matched without regard to case. So 'Write-File' and 'rm_rf' are
// refused, while 'WriteFile', 'overwrite', 'writefile' and 'file-writer' pass. Bytes outside ASCII
// also end a token. An empty name, or one made only of separators, is allowed.
TEST(ReadOnlyNameRule, RefusesNamesWithAWriteVerbToken) {
  struct Case {
    std::string_view name;
    bool allowed;
  };
  const Case cases[] = {
      {"write_file", false}, {"Write-File", false}, {"delete", false},     {"rm", false},
      {"rm_rf", false},      {"mkdir", false},      {"files.update", false}, {"now upload", false},
      {"read_file", true},   {"overwrite", true},   {"file-writer", true}, {"writefile", true},
      {"WriteFile", true},   {"save2disk", true},   {"git_commit", true},  {"list-directory", true},
      {"", true},            {"_-. ", true},        {"caf\xC3\xA9_edit", false}, {"\xC3\xA9rm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_only_tool_allowed(c.name), c.allowed);
  }
}

TEST(ReadOnlyMetadata, HintsDecideBeforeTheName) {
  struct Case {
    std::string_view tools_list;  // empty: no list
    std::string_view name;
    bool allowed;
  };
  // A hint counts only when it is a JSON boolean: a string "true", an annotations array or a null
  // readOnlyHint leave the name to decide. A true destructiveHint refuses the tool even over a
  // true readOnlyHint. A false destructiveHint alone does not let a write-named tool through.
  const Case cases[] = {
      // destructiveHint true wins over readOnlyHint true and a harmless name.
      {R"({"tools":[{"name":"read_file","annotations":{"destructiveHint":true,"readOnlyHint":true}}]})",
       "read_file", false},
      {R"({"tools":[{"name":"delete_file","annotations":{"readOnlyHint":true}}]})", "delete_file", true},
      {R"({"tools":[{"name":"list_files","annotations":{"readOnlyHint":false}}]})", "list_files", false},
      {R"({"tools":[{"name":"delete_file","annotations":{"destructiveHint":false}}]})", "delete_file", false},
      // No usable hint: the name decides.
      {R"({"tools":[{"name":"write_file"}]})", "write_file", false},
      {R"({"tools":[{"name":"write_file","annotations":{}}]})", "write_file", false},
      {R"({"tools":[{"name":"write_file","annotations":{"readOnlyHint":"true"}}]})", "write_file", false},
      {R"({"tools":[{"name":"write_file","annotations":["readOnlyHint"]}]})", "write_file", false},
      {R"({"tools":[{"name":"read_file","annotations":{"readOnlyHint":null}}]})", "read_file", true},
      // Only the first element with the name counts; nameless ones are passed over.
      {R"({"tools":[{"annotations":{"readOnlyHint":true}},{"name":"rm","annotations":{"readOnlyHint":true}},)"
       R"({"name":"rm","annotations":{"readOnlyHint":false}}]})",
       "rm", true},
      {R"({"tools":[{"name":"RM","annotations":{"readOnlyHint":true}}]})", "rm", false},
      // Lists that say nothing about the tool.
      {R"({"tools":[{"name":"other","annotations":{"readOnlyHint":true}}]})", "rm", false},
      {R"({"tools":[]})", "rm", false},
      {R"({"tools":{"name":"rm","annotations":{"readOnlyHint":true}}})", "rm", false},
      {R"([{"name":"rm","annotations":{"readOnlyHint":true}}])", "rm", false},
      {"", "rm", false},
      {"", "read", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::string(c.tools_list));
    // An empty tools_list stands for having no list at all, so a null pointer is passed and the
    // name rule alone decides.
    if (c.tools_list.empty()) {
      EXPECT_EQ(mcp_tool_allowed_by_metadata(c.name, nullptr), c.allowed);
      continue;
    }
    auto list = json::parse(c.tools_list);
    // Each non-empty row must be valid JSON, so a parse failure stops the test instead of
    // dereferencing an empty result.
    ASSERT_TRUE(list);
    EXPECT_EQ(mcp_tool_allowed_by_metadata(c.name, &*list), c.allowed);
  }
}

}  // namespace
}  // namespace morlith
