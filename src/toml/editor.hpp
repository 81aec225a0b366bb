// editor.hpp
//
// Edits of a TOML document that change only the bytes they must: the text is
// outlined (outline.hpp), the edit becomes a few splices, and every other
// byte (comments, blank lines, key order, quoting, number forms) is copied
// as it was. A key is addressed by its path of decoded names, whichever way
// the document spells it: in a [table] header, as a dotted key, or inside an
// inline table.
//
// Example:
//   std::string text = "# mine\n[server]\nport = 1 # old\n";
//   text = toml::set_value(text, {"server", "port"}, "2").value();
//   // "# mine\n[server]\nport = 2 # old\n"
//   text = toml::set_value(text, {"server", "host"}, toml::quote_string("::1")).value();
//   // "# mine\n[server]\nport = 2 # old\nhost = \"::1\"\n"
//   text = toml::remove_key(text, {"server"}).value();
//   // "# mine\n"
//
// The editor does not validate: an edit of a document that breaks a rule it
// does not check (say, a duplicate key) can give a document that breaks it
// too. Validate the result with a full TOML parser.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morlith::toml {

// The decoded names of a key, outermost first: {"a", "b c"} is a."b c".
using KeyPath = std::vector<std::string>;

struct EditError {
  std::string message;  // e.g. "\"a.b\" is not a table"
};

// set_value()
//
// Gives `path` (non-empty) the value `value`, which must be TOML value text
// (quote_string() for strings, "false", "{ a = 1 }", ...).
// - A key that is written as a key/value pair keeps its place: only the value
//   is replaced, whatever its old kind.
// - A missing key is added to the table that holds it: after the last pair
//   of a [table]; as a new member of an inline table; as a dotted key next to
//   the dotted keys that define the table; as a dotted key one level up when
//   the table exists only through headers of its sub-tables ([a.b.c] alone:
//   a.b.x goes into [a] as `b.x = ...`); at the top level after the last
//   top-level pair, or before the first header when there is none.
// - A missing parent is created as an inline table: setting {"a", "b"} in a
//   document without "a" adds the line `a = { b = ... }`.
// - A key that is a table written with headers or dotted keys is removed
//   (remove_key()) and then added as above.
// New lines take the document's line ending and the indentation of the pair
// they follow.
// Success: the edited text.
// Failure: an EditError when the text does not outline (see
// parse_outline()), when a parent is not a table (a string, an array), or
// when the path runs through an array of tables; nothing is edited then.
// Thread safety: pure function, safe to call concurrently.
[[nodiscard]] std::expected<std::string, EditError> set_value(std::string_view text,
                                                              const KeyPath& path,
                                                              std::string_view value);

// remove_key()
//
// Removes `path` (non-empty) and everything under it, wherever it is
// written: its key/value line (trailing comment included), its member of an
// inline table (with one separating comma), the lines of dotted keys that
// define it, and the header blocks of it and of its sub-tables (up to the
// last pair; comments after that belong to what follows). Blank lines around
// a removed header block are merged so that no gap is left behind. A parent
// left empty stays in place, unless the removed headers were all that made
// it exist (removing a.b from a document whose only header is [a.b] leaves
// no "a").
// Success: the edited text, equal to `text` when the path does not exist.
// Failure: an EditError when the text does not outline or when the path runs
// through an array of tables.
// Thread safety: pure function, safe to call concurrently.
[[nodiscard]] std::expected<std::string, EditError> remove_key(std::string_view text,
                                                               const KeyPath& path);

// quote_string()
//
// `s` as a TOML basic string: quotes, backslashes and control characters are
// escaped, everything else is copied.
// Example: quote_string("a\"b\n") == "\"a\\\"b\\n\""
[[nodiscard]] std::string quote_string(std::string_view s);

// format_key()
//
// One key part as written in a document: bare when it consists of A-Za-z0-9,
// '_' and '-' only, else quoted. format_path() joins parts with dots.
// Example: format_path({"model", "a b"}) == "model.\"a b\""
[[nodiscard]] std::string format_key(std::string_view name);
[[nodiscard]] std::string format_path(const KeyPath& path);

}  // namespace morlith::toml
