// outline.hpp
//
// The second stage of the span-preserving TOML editor: the structure of a
// document with the byte spans of every part, built from the tokens of
// lexer.hpp. It records the key/value pairs of the root table and of every
// table header, the decoded parts of every key (bare, quoted, dotted) and,
// for inline tables, their members, recursively. Arrays are kept as one
// span; their elements are not broken down.
//
// Example:
//   auto doc = toml::parse_outline("a = 1\n[t]\nb.c = { d = 'x' }\n");
//   // doc->root[0].key.parts[0].name == "a"
//   // doc->tables[0].pairs[0].key.parts == {"b", "c"}
//   // doc->tables[0].pairs[0].value.members[0].key.parts[0].name == "d"
//
// Like the lexer, the outline rejects what it cannot make sense of but does
// not check every rule of TOML (duplicate keys are not detected).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "toml/lexer.hpp"

namespace morlith::toml {

// One part of a dotted key, decoded: `"a b"` gives the name "a b".
struct KeyPart {
  std::string name;
  Span span;  // as written, quotes included
};

struct Key {
  std::vector<KeyPart> parts;  // at least one
  Span span;                   // first part to last part, dots included
};

enum class ValueKind : std::uint8_t { kString, kScalar, kArray, kInlineTable };

struct Pair;

struct Value {
  ValueKind kind = ValueKind::kScalar;
  Span span;                  // the whole value as written, e.g. `{ a = 1 }`
  std::vector<Pair> members;  // the members of an inline table, in order
};

// A key/value pair: a line of the root table or of a table header, or a
// member of an inline table.
struct Pair {
  Key key;
  Value value;
  // For a line: from the start of the line holding the key to the end of the
  // line where the value ends, indentation, trailing comment and line end
  // included (a value may span several lines). For an inline member: from the
  // key's start to the value's end.
  Span line;
};

// A table header and the pairs under it, up to the next header.
struct Table {
  Key name;
  bool is_array = false;  // [[name]]
  Span header;            // the header's whole line, line end included
  std::vector<Pair> pairs;

  // header.begin to the end of the last pair's line (or of the header line).
  // Comments and blank lines after the last pair are outside.
  [[nodiscard]] Span block() const {
    return {header.begin, pairs.empty() ? header.end : pairs.back().line.end};
  }
};

struct Document {
  std::vector<Pair> root;     // pairs before the first header
  std::vector<Table> tables;  // headers in text order
  std::string newline;        // the first line end of the text, else "\n"
};

// parse_outline()
//
// Lexes `text` and builds its outline.
// Success: the document's structure; every span lies within `text`.
// Failure: a SyntaxError from the lexer, or one for a misplaced token
// ("expected '='", "expected a key", an invalid escape in a quoted key, ...).
// Thread safety: pure function, safe to call concurrently.
[[nodiscard]] std::expected<Document, SyntaxError> parse_outline(std::string_view text);

// decode_key_part()
//
// The name a key part stands for: a bare key as it is, a literal string
// without its quotes, a basic string with its escapes resolved.
// Failure: a SyntaxError (offset relative to `written`) for an unknown escape
// or a code point that is not a Unicode scalar value.
[[nodiscard]] std::expected<std::string, SyntaxError> decode_key_part(TokenKind kind,
                                                                     std::string_view written);

}  // namespace morlith::toml
