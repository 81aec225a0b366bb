// lexer.hpp
//
// The first stage of the span-preserving TOML editor: splits a document into
// tokens that tile the text exactly. Every byte belongs to one token (spaces,
// line ends and comments included), tokens come in text order and none is
// empty, so joining the spans in order gives back the whole input. Later
// stages (outline.hpp, editor.hpp) use the spans to change a few bytes and
// leave every other byte as it was.
//
// The lexer is contextual, as TOML is: "[" at the start of a line opens a
// table header, after "=" it opens an array; "1979-05-27" is a bare key left
// of "=" and a date right of it. It checks the token-level grammar (strings
// closed, brackets balanced, no stray characters) but not everything TOML
// forbids (duplicate keys, say): the caller validates documents with a full
// TOML parser and uses this lexer only to locate bytes.
//
// Example:
//   auto tokens = toml::lex("a = \"x\" # note\n");
//   // kBareKey "a", kWhitespace " ", kEquals "=", kWhitespace " ",
//   // kBasicString "\"x\"", kWhitespace " ", kComment "# note", kNewline "\n"
//
// Note: the namespace morlith::toml is this editor; toml++ lives in ::toml.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morlith::toml {

// A half-open byte range [begin, end) of the document text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] std::size_t size() const { return end - begin; }
  [[nodiscard]] std::string_view of(std::string_view text) const {
    return text.substr(begin, end - begin);
  }
  friend bool operator==(const Span&, const Span&) = default;
};

enum class TokenKind : std::uint8_t {
  kWhitespace,              // a run of spaces and tabs; also a leading byte order mark
  kNewline,                 // "\n" or "\r\n"
  kComment,                 // "#" up to the line end (excluded)
  kBareKey,                 // a bare key or one dotted-key part: A-Za-z0-9_-
  kBasicString,             // "..."
  kLiteralString,           // '...'
  kMultilineBasicString,    // """...""" (may span lines)
  kMultilineLiteralString,  // '''...''' (may span lines)
  kScalar,                  // integer, float, boolean or date/time as written
  kEquals,                  // =
  kDot,                     // . between key parts
  kComma,                   // , in arrays and inline tables
  kArrayOpen,               // [ of an array value
  kArrayClose,              // ] of an array value
  kInlineTableOpen,         // {
  kInlineTableClose,        // }
  kTableOpen,               // [ of a table header
  kTableClose,              // ] of a table header
  kArrayTableOpen,          // [[ of an array-of-tables header
  kArrayTableClose,         // ]] of an array-of-tables header
};

struct Token {
  TokenKind kind;
  Span span;
};

// Where and why a text is not TOML (as far as this editor can tell).
struct SyntaxError {
  std::size_t offset = 0;  // byte offset of the offending character
  std::string message;     // e.g. "unterminated string"
};

// lex()
//
// Splits `text` into tokens that tile it, as described above.
// Success: the tokens in text order (empty for an empty text).
// Failure: a SyntaxError at the first byte that cannot start or continue a
// token in its context (unterminated string, stray character, lone "\r",
// unbalanced bracket, a line end inside a table header, a missing value).
// Never reads outside `text`; any byte sequence is accepted as input.
// Thread safety: pure function, safe to call concurrently.
// Example:
//   EXPECT_EQ(lex("a = 1").value().size(), 5u);
//   EXPECT_FALSE(lex("a = \"open").has_value());
[[nodiscard]] std::expected<std::vector<Token>, SyntaxError> lex(std::string_view text);

// token_kind_name()
//
// A short lower-case name for diagnostics, e.g. "basic string".
[[nodiscard]] std::string_view token_kind_name(TokenKind kind);

}  // namespace morlith::toml
