/*
 * Tests `parse_outline()`, which turns TOML text into root pairs and a list of tables. Every pair
 * carries a key with decoded part names and a written span, a value with a kind and span, and a
 * whole-line span. Inline tables are broken into members, but arrays are not. Tables record their
 * name, header span, array flag and a `block()` span. The tests also pin the detected newline
 * style, reject misplaced tokens, and require a clean error rather than unbounded recursion on
 * deep nesting.
 */
#include "toml/outline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlith::toml {
namespace {

// Keeps only the decoded names, so the comparisons ignore how each part was written.
std::vector<std::string> names(const Key& key) {
  std::vector<std::string> out;
  for (const KeyPart& p : key.parts) out.push_back(p.name);
  return out;
}

// A quoted key holding a dot stays one part, and whitespace around dots is allowed but kept in the
// span. Literal-quoted parts keep backslashes verbatim ("x \\n"), while basic-quoted parts decode
// escapes ("\\t" becomes a tab). An empty quoted key gives one empty part, and "1.2" gives the
// parts "1" and "2".
TEST(TomlOutline, DecodesEveryKeyForm) {
  struct Case {
    std::string_view text;
    std::vector<std::string> key;
    std::string_view written;  // the key's span
  };
  const Case cases[] = {
      {"bare_key-1 = 1", {"bare_key-1"}, "bare_key-1"},
      {"a.b.c = 1", {"a", "b", "c"}, "a.b.c"},
      {"a . b\t.c = 1", {"a", "b", "c"}, "a . b\t.c"},
      {"\"a.b\" = 1", {"a.b"}, "\"a.b\""},
      {"'x \\n'.\"y\\tz\" = 1", {"x \\n", "y\tz"}, "'x \\n'.\"y\\tz\""},
      {"\"\\u00e9\\U0001F600\\\"\" = 1", {"\xC3\xA9\xF0\x9F\x98\x80\""}, "\"\\u00e9\\U0001F600\\\"\""},
      {"\"\" = 1", {""}, "\"\""},
      {"1.2 = 1", {"1", "2"}, "1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_outline(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    // Each case must produce exactly one root pair, so `root[0]` is the key under test.
    ASSERT_EQ(doc->root.size(), 1u);
    EXPECT_EQ(names(doc->root[0].key), c.key);
    EXPECT_EQ(doc->root[0].key.span.of(c.text), c.written);
  }
}

// A pair's line starts at the start of its line, including indentation, and ends after its
// newline. It covers a trailing comment and every line of a multi-line value. The leading "# head"
// line belongs to no pair. Header-like text inside a literal multi-line string creates no table,
// and the final pair without a newline ends at the end of the text.
TEST(TomlOutline, PairLinesCoverIndentCommentAndMultiLineValues) {
  const std::string_view text =
      "# head\n"
      "  a = 1 # one\n"
      "arr = [\n"
      "  1, # x\n"
      "]\n"
      "s = '''\n"
      "[not a header]\n"
      "'''\n"
      "last = true";
  auto doc = parse_outline(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->root.size(), 4u);
  EXPECT_TRUE(doc->tables.empty());
  EXPECT_EQ(doc->root[0].line.of(text), "  a = 1 # one\n");
  EXPECT_EQ(doc->root[0].value.span.of(text), "1");
  EXPECT_EQ(doc->root[1].line.of(text), "arr = [\n  1, # x\n]\n");
  EXPECT_EQ(doc->root[1].value.kind, ValueKind::kArray);
  EXPECT_EQ(doc->root[2].value.kind, ValueKind::kString);
  EXPECT_EQ(doc->root[2].value.span.of(text), "'''\n[not a header]\n'''");
  EXPECT_EQ(doc->root[3].line.of(text), "last = true");
  EXPECT_EQ(doc->newline, "\n");
}

// A member's line is just its own key and value, without the separating comma. Nested inline
// tables get their own members.
TEST(TomlOutline, InlineTablesNest) {
  const std::string_view text = "p = { a = 1, b.c = { d = \"x\" }, e = [ {f = 2} ] }\n";
  auto doc = parse_outline(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const Value& p = doc->root.at(0).value;
  EXPECT_EQ(p.kind, ValueKind::kInlineTable);
  EXPECT_EQ(p.span.of(text), "{ a = 1, b.c = { d = \"x\" }, e = [ {f = 2} ] }");
  ASSERT_EQ(p.members.size(), 3u);
  EXPECT_EQ(p.members[1].line.of(text), "b.c = { d = \"x\" }");
  EXPECT_EQ(names(p.members[1].key), (std::vector<std::string>{"b", "c"}));
  ASSERT_EQ(p.members[1].value.members.size(), 1u);
  EXPECT_EQ(p.members[1].value.members[0].value.span.of(text), "\"x\"");
  // Arrays are not broken down, not even their inline tables.
  EXPECT_EQ(p.members[2].value.kind, ValueKind::kArray);
  EXPECT_TRUE(p.members[2].value.members.empty());
}

// The header span includes its comment and line end. `block()` runs through the table's pairs but
// stops before the trailing comment and blank line, so a table with no pairs has a block equal to
// its header. The "\r\n" line ends set `newline`, and the final header needs no newline.
TEST(TomlOutline, TablesOwnThePairsUpToTheNextHeader) {
  const std::string_view text =
      "top = 1\r\n"
      "\r\n"
      "[a . \"b\"] # header\r\n"
      "x = 1\r\n"
      "# trailing\r\n"
      "\r\n"
      "[[arr]]\r\n"
      "[empty]";
  auto doc = parse_outline(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->newline, "\r\n");
  ASSERT_EQ(doc->root.size(), 1u);
  ASSERT_EQ(doc->tables.size(), 3u);
  const Table& a = doc->tables[0];
  EXPECT_EQ(names(a.name), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(a.is_array);
  EXPECT_EQ(a.header.of(text), "[a . \"b\"] # header\r\n");
  EXPECT_EQ(a.block().of(text), "[a . \"b\"] # header\r\nx = 1\r\n");
  EXPECT_TRUE(doc->tables[1].is_array);
  EXPECT_EQ(doc->tables[1].block().of(text), "[[arr]]\r\n");
  EXPECT_EQ(doc->tables[2].header.of(text), "[empty]");
}

// Every case must fail, including those that lex fine but break the structure, and those that fail
// only when an escape in a key is decoded.
TEST(TomlOutline, RejectsMisplacedTokens) {
  const std::string_view cases[] = {
      "a\n",              // no "="
      "a b = 1\n",        // two keys
      "a. = 1\n",         // dangling dot
      "= 1\n",            // no key
      "[]\n",             // empty header
      "\"\\q\" = 1\n",    // unknown escape in a key
      "\"\\uD800\" = 1\n",  // surrogate
      "a = { b }\n",
      "a = { , }\n",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_outline(text).has_value());
  }
}

// The text is "a = " followed by 10000 "{b=", then "1", then 10000 "}", which is 40005 bytes. The
// parser must stop with the exact message "nesting too deep" instead of recursing once per level.
TEST(TomlOutline, RefusesDeepNestingInsteadOfOverflowing) {
  std::string deep = "a = ";
  for (int i = 0; i < 10000; ++i) deep += "{b=";
  deep += "1";
  for (int i = 0; i < 10000; ++i) deep += "}";
  auto doc = parse_outline(deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "nesting too deep");
}

}  // namespace
}  // namespace morlith::toml
