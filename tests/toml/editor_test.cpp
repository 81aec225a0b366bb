/*
 * Tests the text-preserving TOML editor. set_value takes a document, a key path and a value given
 * as TOML source. remove_key takes a document and a path. Each returns the edited text or an error
 * carrying a message. Comments, blank lines, CRLF line ends, a byte order mark and the form a key
 * was written in (header, dotted key or inline table) must survive. Every result is reparsed with
 * toml++ to confirm it is still valid TOML. The key and string formatters, quote_string and
 * format_path, are checked last.
 */
#include "toml/editor.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

namespace morlith::toml {
namespace {

// Fails the test when toml++ does not accept `text`.
void expect_valid_toml(const std::string& text) {
  // toml++ reports bad input by throwing parse_error. Catching it makes a non-fatal failure, so
  // the remaining cases still run.
  try {
    (void)::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    ADD_FAILURE() << "not valid TOML: " << e.description() << "\n" << text;
  }
}

struct SetCase {
  std::string_view name;
  std::string_view before;
  KeyPath path;
  // Raw TOML source, written into the document as given.
  std::string_view value;
  std::string_view after;
};

TEST(TomlEditor, SetValueReplacesInPlace) {
  const SetCase cases[] = {
      {"plain", "a = 1 # keep\nb = 2\n", {"a"}, "\"x\"", "a = \"x\" # keep\nb = 2\n"},
      {"other kind", "a = [1,\n  2]\nb = 2\n", {"a"}, "false", "a = false\nb = 2\n"},
      {"in header", "[t]\nk = 'old'\n", {"t", "k"}, "'new'", "[t]\nk = 'new'\n"},
      {"quoted key", "[\"t x\"]\n\"k\" = 1\n", {"t x", "k"}, "2", "[\"t x\"]\n\"k\" = 2\n"},
      {"dotted key", "a.b.c = 1\n", {"a", "b", "c"}, "2", "a.b.c = 2\n"},
      {"dotted in header", "[a]\nb.c = 1\n", {"a", "b", "c"}, "2", "[a]\nb.c = 2\n"},
      {"inline member", "p = { a = 1, b = { c = 1 } }\n", {"p", "b", "c"}, "9",
       "p = { a = 1, b = { c = 9 } }\n"},
      {"inline table value", "a = { x = 1 }\n", {"a"}, "3", "a = 3\n"},
      {"multi-line string", "s = \"\"\"\nx\n\"\"\" # c\n", {"s"}, "'y'", "s = 'y' # c\n"},
      {"no final line end", "a = 1", {"a"}, "2", "a = 2"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = set_value(c.before, c.path, c.value);
    // An error stops this case. Its message is printed.
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.after);
    expect_valid_toml(*out);
  }
}

TEST(TomlEditor, SetValueAddsMissingKeys) {
  const SetCase cases[] = {
      {"empty document", "", {"a"}, "1", "a = 1\n"},
      {"after last top-level pair", "a = 1\n\n# note\n[t]\n", {"b"}, "2",
       "a = 1\nb = 2\n\n# note\n[t]\n"},
      {"top level before first header and its comments", "# file\n\n# about t\n[t]\nx = 1\n",
       {"b"}, "2", "# file\n\nb = 2\n\n# about t\n[t]\nx = 1\n"},
      {"top level, comments only", "# c\n", {"b"}, "2", "# c\nb = 2\n"},
      {"no final line end", "a = 1", {"b"}, "2", "a = 1\nb = 2\n"},
      {"keeps CRLF", "a = 1\r\n", {"b"}, "2", "a = 1\r\nb = 2\r\n"},
      {"after last pair of a table", "[t]\nx = 1\n  y = 2 # c\n\n# next\n[u]\n", {"t", "z"},
       "3", "[t]\nx = 1\n  y = 2 # c\n  z = 3\n\n# next\n[u]\n"},
      {"empty table", "[t]\n[u]\n", {"t", "z"}, "3", "[t]\nz = 3\n[u]\n"},
      {"header at the end without line end", "[t]", {"t", "z"}, "3", "[t]\nz = 3\n"},
      {"inline member", "p = { a = 1 }\n", {"p", "b"}, "2", "p = { a = 1, b = 2 }\n"},
      {"empty inline table", "p = {}\n", {"p", "b"}, "2", "p = { b = 2 }\n"},
      {"dotted keys at the top", "p.a = 1\nq = 2\n", {"p", "b"}, "2",
       "p.a = 1\np.b = 2\nq = 2\n"},
      {"dotted keys in a table", "[t]\np.x.a = 1\nz = 0\n", {"t", "p", "x", "b"}, "2",
       "[t]\np.x.a = 1\np.x.b = 2\nz = 0\n"},
      {"dotted keys in an inline table", "v = { p.a = 1, z = 0 }\n", {"v", "p", "b"}, "2",
       "v = { p.a = 1, p.b = 2, z = 0 }\n"},
      {"parent known only from sub-tables", "x = 1\n\n# sub\n[p.s]\nk = 1\n", {"p", "b"}, "2",
       "x = 1\np.b = 2\n\n# sub\n[p.s]\nk = 1\n"},
      {"parents known only from sub-tables, no top-level pair", "# sub\n[p.q.s]\nk = 1\n",
       {"p", "q", "b"}, "2", "p.q.b = 2\n\n# sub\n[p.q.s]\nk = 1\n"},
      {"parent known from sub-tables under a table", "[p]\nz = 0\n[p.q.s]\n", {"p", "q", "b"},
       "2", "[p]\nz = 0\nq.b = 2\n[p.q.s]\n"},
      {"missing parents become inline tables", "x = 1\n", {"p", "q", "b"}, "\"v\"",
       "x = 1\np = { q = { b = \"v\" } }\n"},
      {"missing parent inside a table", "[p]\nx = 1\n", {"p", "q", "b"}, "2",
       "[p]\nx = 1\nq = { b = 2 }\n"},
      {"missing parent inside an inline table", "p = { x = 1 }\n", {"p", "q", "b"}, "2",
       "p = { x = 1, q = { b = 2 } }\n"},
      {"keys that need quotes", "", {"a b", "c.d"}, "1", "\"a b\" = { \"c.d\" = 1 }\n"},
      {"byte order mark stays first", "\xEF\xBB\xBF[t]\n", {"a"}, "1",
       "\xEF\xBB\xBF" "a = 1\n\n[t]\n"},
      {"byte order mark alone", "\xEF\xBB\xBF", {"a"}, "1", "\xEF\xBB\xBF" "a = 1\n"},
      {"byte order mark before a key", "\xEF\xBB\xBF" "a = 0\n", {"a"}, "1",
       "\xEF\xBB\xBF" "a = 1\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = set_value(c.before, c.path, c.value);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.after);
    expect_valid_toml(*out);
  }
}

TEST(TomlEditor, SetValueReplacesTablesWrittenAsHeadersOrDottedKeys) {
  const SetCase cases[] = {
      {"header table", "a = 1\n\n[p]\nx = 1\n\n[p.sub]\ny = 2\n\n[q]\nz = 3\n", {"p"}, "\"s\"",
       "a = 1\np = \"s\"\n\n[q]\nz = 3\n"},
      {"dotted keys", "p.x = 1\np.y = 2\nq = 3\n", {"p"}, "4", "q = 3\np = 4\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = set_value(c.before, c.path, c.value);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.after);
    expect_valid_toml(*out);
  }
}

// Paths through a string, an array, or an array of tables, and text that is not TOML, must give an
// error with a non-empty message.
TEST(TomlEditor, SetValueRefusesWhatIsNoTable) {
  struct Case {
    std::string_view name;
    std::string_view before;
    KeyPath path;
  };
  const Case cases[] = {
      {"string parent", "p = \"x\"\n", {"p", "b"}},
      {"array parent", "p = [1]\n", {"p", "b"}},
      {"array of tables", "[[p]]\nx = 1\n", {"p", "b"}},
      {"inside an array of tables", "[[p]]\n[p.q]\n", {"p", "q", "b"}},
      {"the array of tables itself", "[[p]]\n", {"p"}},
      {"not TOML", "a = \"open\n", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = set_value(c.before, c.path, "1");
    // `*out` is printed only when the assertion fails, that is, when there is a value to print.
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_FALSE(out.error().message.empty());
  }
}

struct RemoveCase {
  std::string_view name;
  std::string_view before;
  KeyPath path;
  std::string_view after;
};

TEST(TomlEditor, RemoveKeyTakesOutEveryDefinition) {
  // A missing key leaves the text as it was. Inline members are removed with their commas, down to
  // "{}". Removing a header table takes its sub-tables and arrays of tables along. A comment after
  // the table's last pair stays, and blank lines at the end of the document go.
  const RemoveCase cases[] = {
      {"absent", "a = 1\n", {"b"}, "a = 1\n"},
      {"line with comment", "a = 1\nb = 2 # c\nc = 3\n", {"b"}, "a = 1\nc = 3\n"},
      {"last line without line end", "a = 1\nb = 2", {"b"}, "a = 1\n"},
      {"multi-line value", "a = [\n 1,\n]\nb = 2\n", {"a"}, "b = 2\n"},
      {"dotted lines", "p.x = 1\nq = 0\np.y = 2\n", {"p"}, "q = 0\n"},
      {"first member", "p = { a = 1, b = 2, c = 3 }\n", {"p", "a"}, "p = { b = 2, c = 3 }\n"},
      {"middle member", "p = { a = 1, b = 2, c = 3 }\n", {"p", "b"}, "p = { a = 1, c = 3 }\n"},
      {"last member", "p = { a = 1, b = 2, c = 3 }\n", {"p", "c"}, "p = { a = 1, b = 2 }\n"},
      {"sole member", "p = { a = 1 }\n", {"p", "a"}, "p = {}\n"},
      {"dotted members", "p = { a.x = 1, b = 2, a.y = 3 }\n", {"p", "a"}, "p = { b = 2 }\n"},
      {"all members", "p = { a.x = 1, a.y = 3 }\n", {"p", "a"}, "p = {}\n"},
      {"member in a table", "[t]\np = { a = 1, b = 2 }\n", {"t", "p", "b"},
       "[t]\np = { a = 1 }\n"},
      {"table between blank lines", "a = 1\n\n[p]\nx = 1\n# trailing\n\n[q]\n", {"p"},
       "a = 1\n\n# trailing\n\n[q]\n"},
      {"table right after content", "a = 1\n[p]\nx = 1\n\n[q]\n", {"p"}, "a = 1\n\n[q]\n"},
      {"table between tables", "[o]\nk = 1\n\n[p]\nx = 1\n\n[q]\ny = 2\n", {"p"},
       "[o]\nk = 1\n\n[q]\ny = 2\n"},
      {"table at the end", "a = 1\n\n\n[p]\nx = 1\n\n", {"p"}, "a = 1\n"},
      {"table with sub-tables", "[p]\nx = 1\n[p.s]\ny = 2\n[[p.arr]]\nz = 3\n[q]\n", {"p"},
       "[q]\n"},
      {"only sub-tables", "[p.s]\ny = 2\n", {"p"}, ""},
      {"sub-table keeps parent", "[p]\nx = 1\n\n[p.s]\ny = 2\n", {"p", "s"}, "[p]\nx = 1\n"},
      {"dotted in a table", "[t]\np.x = 1\nq = 2\n", {"t", "p"}, "[t]\nq = 2\n"},
      {"array of tables", "a = 1\n\n[[p]]\nx = 1\n\n[[p]]\nx = 2\n", {"p"}, "a = 1\n"},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = remove_key(c.before, c.path);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.after);
    expect_valid_toml(*out);
  }
}

TEST(TomlEditor, RemoveKeyRefusesPathsIntoArraysOfTables) {
  auto out = remove_key("[[p]]\nx = 1\n", {"p", "x"});
  ASSERT_FALSE(out.has_value());
  // The message names the array-of-tables key in quotes.
  EXPECT_EQ(out.error().message, "\"p\" is an array of tables");
}

TEST(TomlEditor, QuoteStringEscapesWhatTomlRequires) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string_view("\x01\x1F\x7F", 3), "\"\\u0001\\u001F\\u007F\""},
      {"\xC3\xA9 sk-'#", "\"\xC3\xA9 sk-'#\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string quoted = quote_string(c.in);
    EXPECT_EQ(quoted, c.out);
    // And toml++ reads back the original text.
    const auto table = ::toml::parse("v = " + quoted);
    // Parsing `v = <quoted>` must give back the exact input, so each escape round-trips.
    EXPECT_EQ(table["v"].value<std::string>(), std::string(c.in));
  }
}

TEST(TomlEditor, FormatKeyQuotesOnlyWhenNeeded) {
  // Bare keys made of letters, digits and '-' stay unquoted. A key with a space, an empty key or a
  // non-ASCII key is quoted.
  EXPECT_EQ(format_path({"model_providers", "custom-1", "a b", "", "é"}),
            "model_providers.custom-1.\"a b\".\"\".\"é\"");
}

}  // namespace
}  // namespace morlith::toml
