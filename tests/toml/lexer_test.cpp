/*
 * Tests `lex()`. Across a set of documents, the tokens must cover the input with no gaps or
 * overlaps. The tests also check how brackets and key-like text lex by position, how each string
 * form ends, how comments and line ends split, and the offset reported for broken input. `Lexed`
 * pairs a kind with its source text so that whole token lists can be compared and printed by
 * gtest. `significant()` drops whitespace tokens to keep the expected lists short.
 */
#include "toml/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlith::toml {
namespace {

using K = TokenKind;

// Equality is the defaulted member-wise one, so two tokens match only when both kind and exact
// source text agree.
struct Lexed {
  K kind;
  std::string text;
  friend bool operator==(const Lexed&, const Lexed&) = default;
};

// Lets gtest print a mismatched token as its kind name and quoted text.
std::ostream& operator<<(std::ostream& os, const Lexed& t) {
  return os << token_kind_name(t.kind) << " '" << t.text << "'";
}

// The tokens without whitespace, with their text.
std::vector<Lexed> significant(std::string_view text) {
  auto tokens = lex(text);
  // This is EXPECT, not ASSERT, because the helper returns a value. On a lex failure the message
  // is logged and an empty vector is returned, so the caller's comparison fails too.
  EXPECT_TRUE(tokens.has_value()) << (tokens ? "" : tokens.error().message);
  std::vector<Lexed> out;
  if (!tokens) return out;
  for (const Token& t : *tokens) {
    // `span.of(text)` slices the view that was lexed, so the caller's text must stay alive while
    // this runs.
    if (t.kind != K::kWhitespace) out.push_back({t.kind, std::string(t.span.of(text))});
  }
  return out;
}

// Checks that the tokens tile the text. Each token starts where the previous one ended, none is
// empty, and the last ends at `text.size()`, so joining the token texts gives back the input byte
// for byte. For "" the loop never runs and `pos` stays 0, so an empty document must produce no
// tokens at all.
TEST(TomlLexer, TokensTileTheText) {
  const char* docs[] = {
      "",
      "a = 1",
      "# only a comment",
      "\n\n  \t\n",
      "title = \"x\" # c\r\n[t] # h\r\nk = 'v'\r\n",
      "[[fruit]]\n  name = \"apple\"\n[fruit.physical]\ncolor = \"red\"\n",
      "arr = [\n  1, # one\n  [2, 3],\n  { x = 1 },\n]\n",
      "s = \"\"\"\nline \\\"\"\" still\n\"\"\"\nl = '''\n# not a comment\n'''\n",
      "\"quoted key\".bare.'lit' = { a.b = true, c = [] }\n",
      "d = 1979-05-27 07:32:00Z\nt = 07:32:00\nf = -1.5e+3\ni = 0xDEAD_BEEF\n",
      "\xEF\xBB\xBF[t]\n",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    const std::string_view text = doc;
    auto tokens = lex(text);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message << " at " << tokens.error().offset;
    std::size_t pos = 0;
    for (const Token& t : *tokens) {
      EXPECT_EQ(t.span.begin, pos);
      // Strictly less, so a zero-width token fails here even if it would not break the tiling.
      EXPECT_LT(t.span.begin, t.span.end);
      pos = t.span.end;
    }
    EXPECT_EQ(pos, text.size());
  }
}

// One "[" lexes as a table open at the start of a line and as an array open after "=". "[[" is an
// array-table open only in header position; after "=" it is two array opens, and the closing "]]"
// is two array closes.
TEST(TomlLexer, BracketsDependOnContext) {
  EXPECT_EQ(significant("[a]\nx = [1]\n[[b]]\ny = [[1], [2]]\n"),
            (std::vector<Lexed>{
                {K::kTableOpen, "["}, {K::kBareKey, "a"}, {K::kTableClose, "]"},
                {K::kNewline, "\n"},
                {K::kBareKey, "x"}, {K::kEquals, "="}, {K::kArrayOpen, "["},
                {K::kScalar, "1"}, {K::kArrayClose, "]"}, {K::kNewline, "\n"},
                {K::kArrayTableOpen, "[["}, {K::kBareKey, "b"}, {K::kArrayTableClose, "]]"},
                {K::kNewline, "\n"},
                {K::kBareKey, "y"}, {K::kEquals, "="}, {K::kArrayOpen, "["},
                {K::kArrayOpen, "["}, {K::kScalar, "1"}, {K::kArrayClose, "]"},
                {K::kComma, ","}, {K::kArrayOpen, "["}, {K::kScalar, "2"},
                {K::kArrayClose, "]"}, {K::kArrayClose, "]"}, {K::kNewline, "\n"},
            }));
}

// The date-time "1979-05-27 07:32:00" is a single scalar token, with the space inside it.
TEST(TomlLexer, KeysAndValuesLexDifferently) {
  // Left of "=" a date or a float is a (dotted) bare key; right of it a value.
  EXPECT_EQ(significant("1979-05-27 = 1979-05-27 07:32:00\n3.14 = 3.14\n"),
            (std::vector<Lexed>{
                {K::kBareKey, "1979-05-27"}, {K::kEquals, "="},
                {K::kScalar, "1979-05-27 07:32:00"}, {K::kNewline, "\n"},
                {K::kBareKey, "3"}, {K::kDot, "."}, {K::kBareKey, "14"}, {K::kEquals, "="},
                {K::kScalar, "3.14"}, {K::kNewline, "\n"},
            }));
  // A date followed by a space and a comment stays a date.
  EXPECT_EQ(significant("d = 1979-05-27 # c"),
            (std::vector<Lexed>{{K::kBareKey, "d"}, {K::kEquals, "="},
                                {K::kScalar, "1979-05-27"}, {K::kComment, "# c"}}));
}

// Each case is "v = " followed by one string, so `significant()` yields key, "=", string; only the
// third token is checked. Cases cover an escaped quote and a "#" inside a basic string, a trailing
// backslash in a literal string (not an escape), and closing delimiters followed by one or two
// extra quotes that belong to the content.
TEST(TomlLexer, StringForms) {
  struct Case {
    std::string_view text;
    K kind;
    std::string_view value;  // the string token's text
  };
  const Case cases[] = {
      {"v = \"a \\\" # b\"", K::kBasicString, "\"a \\\" # b\""},
      {"v = \"a\\\\\"", K::kBasicString, "\"a\\\\\""},
      {"v = 'C:\\dir\\'", K::kLiteralString, "'C:\\dir\\'"},
      {"v = \"\"", K::kBasicString, "\"\""},
      {"v = ''", K::kLiteralString, "''"},
      {"v = \"\"\"\n# x\n\"\"\"", K::kMultilineBasicString, "\"\"\"\n# x\n\"\"\""},
      {"v = \"\"\"a\"\"\"\"\"", K::kMultilineBasicString, "\"\"\"a\"\"\"\"\""},
      {"v = \"\"\"a\\\"\"\"\"", K::kMultilineBasicString, "\"\"\"a\\\"\"\"\""},
      {"v = \"\"\"a \\\n  b\"\"\"", K::kMultilineBasicString, "\"\"\"a \\\n  b\"\"\""},
      {"v = '''it's'''", K::kMultilineLiteralString, "'''it's'''"},
      {"v = ''''a'''''", K::kMultilineLiteralString, "''''a'''''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tokens = significant(c.text);
    // ASSERT, so that `tokens[2]` is never read from a shorter list.
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[2], (Lexed{c.kind, std::string(c.value)}));
  }
}

// A comment runs up to, but not including, the line end, and quotes or brackets inside it open
// nothing. "\r\n" is one newline token.
TEST(TomlLexer, CommentsAndLineEnds) {
  EXPECT_EQ(significant("a = 1 # c \"q\" [x]\r\n# whole line\n"),
            (std::vector<Lexed>{{K::kBareKey, "a"}, {K::kEquals, "="}, {K::kScalar, "1"},
                                {K::kComment, "# c \"q\" [x]"}, {K::kNewline, "\r\n"},
                                {K::kComment, "# whole line"}, {K::kNewline, "\n"}}));
}

// Each offset points at the byte where the problem starts. For example, in "a = \"line\nend\""
// offset 9 is the raw newline inside the basic string. In "[a # c]" offset 3 is the "#", since a
// header cannot hold a comment. In "[a] b = 1" offset 4 is the key after the header on the same
// line.
TEST(TomlLexer, RejectsBrokenText) {
  struct Case {
    std::string_view text;
    std::size_t offset;
  };
  const Case cases[] = {
      {"a = \"open", 4},
      {"a = \"line\nend\"", 9},
      {"a = 'open", 4},
      {"a = \"\"\"open\n", 4},
      {"a = '''open''", 4},
      {"a = \"\"\"x\"\"\"\"\"\"", 8},
      {"a = 1\rb = 2", 5},
      {"[a\n]", 2},
      {"[a # c]", 3},
      {"[[a]\n", 3},
      {"[a", 2},
      {"a =\n", 3},
      {"a = ", 4},
      {"a = 1 2", 6},
      {"a = [1 2]", 7},
      {"a = [1,,2]", 7},
      {"a = { b = 1 c = 2 }", 12},
      {"a = { b = }", 10},
      {"a = }", 4},
      {"a = @", 4},
      {"a@ = 1", 1},
      {"\"\"\"k\"\"\" = 1", 0},
      {"[a] b = 1", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tokens = lex(c.text);
    // ASSERT, so that `error()` is never read from a successful result.
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().offset, c.offset) << tokens.error().message;
    EXPECT_FALSE(tokens.error().message.empty());
  }
}

}  // namespace
}  // namespace morlith::toml
