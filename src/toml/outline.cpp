/*
 * Builds a document's outline from its lexer tokens by recursive descent. parse_outline lexes the
 * text, then OutlineParser::run walks the tokens line by line: blank lines and comment lines are
 * skipped, a header opens a new Table that receives the pairs after it, and any other line must
 * hold one key/value pair. Keys are decoded part by part through decode_key_part, which resolves
 * basic-string escapes with unescape_basic. Values keep only their kind and span, except inline
 * tables, whose members are parsed recursively. All methods share the token cursor i_ and
 * line_begin_, the offset where the current line starts.
 */
#include "toml/outline.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace morlith::toml {
namespace {

// Inline tables nest by recursion; deeper documents are refused rather than
// risking the stack (validating parsers have similar limits).
constexpr int kMaxNesting = 128;

// Multiline strings are not key parts, so a key written as one fails with "expected a key".
bool is_key_part(TokenKind kind) {
  return kind == TokenKind::kBareKey || kind == TokenKind::kBasicString ||
         kind == TokenKind::kLiteralString;
}

// body is the text between the quotes and body_offset is where it starts within the written key,
// so errors point at the backslash: for `"a\q"` the body is `a\q`, the backslash is body index 1,
// and with body_offset 1 the error is at offset 2.
std::expected<std::string, SyntaxError> unescape_basic(std::string_view body,
                                                       std::size_t body_offset) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    const std::size_t at = body_offset + i;
    // A backslash as the last byte has no escape letter after it.
    if (i + 1 >= body.size()) return std::unexpected(SyntaxError{at, "incomplete escape"});
    const char e = body[++i];
    std::size_t digits = 0;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 't': out += '\t'; continue;
      case 'n': out += '\n'; continue;
      case 'f': out += '\f'; continue;
      case 'r': out += '\r'; continue;
      case 'e': out += '\x1B'; continue;
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default:
        return std::unexpected(SyntaxError{at, "invalid escape sequence"});
    }
    if (body.size() - (i + 1) < digits) {
      return std::unexpected(SyntaxError{at, "incomplete escape"});
    }
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = hex_value(body[i + 1 + k]);
      if (h < 0) return std::unexpected(SyntaxError{at, "invalid escape sequence"});
      // Eight hex digits fill at most 32 bits, so cp cannot overflow before the range check below.
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::unexpected(SyntaxError{at, "escape is not a Unicode scalar value"});
    }
    append_utf8(out, cp);
  }
  return out;
}

// Borrows both the text and the token vector, so both must outlive it; run() moves doc_ out, so
// one parser serves one run.
class OutlineParser {
 public:
  OutlineParser(std::string_view text, const std::vector<Token>& tokens)
      : text_(text), tokens_(tokens) {}

  std::expected<Document, SyntaxError> run() {
    // Kept when the text has no line end at all.
    doc_.newline = "\n";
    // The first line starts after a byte order mark.
    if (!tokens_.empty() && tokens_[0].kind == TokenKind::kWhitespace &&
        text_.substr(0, 3) == "\xEF\xBB\xBF") {
      line_begin_ = 3;
    }
    // Only the first line end decides the newline, so a text mixing "\r\n" and "\n" reports
    // whichever comes first.
    for (const Token& t : tokens_) {
      if (t.kind == TokenKind::kNewline) {
        doc_.newline = std::string(t.span.of(text_));
        break;
      }
    }
    // Headers and pairs consume their own line end through finish_line, so this loop only ever
    // sees blank lines, comment lines and the starts of new entries.
    while (true) {
      skip(TokenKind::kWhitespace);
      if (done()) break;
      const Token& t = tokens_[i_];
      switch (t.kind) {
        case TokenKind::kNewline:
          ++i_;
          // The next entry's span then starts at this offset, indentation included.
          line_begin_ = t.span.end;
          break;
        case TokenKind::kComment:
          ++i_;
          break;
        case TokenKind::kTableOpen:
        case TokenKind::kArrayTableOpen:
          if (auto err = header()) return std::unexpected(std::move(*err));
          break;
        default:
          // Anything else must start a key; a stray token such as a lone "=" fails in parse_key
          // with "expected a key".
          if (auto err = line_pair()) return std::unexpected(std::move(*err));
          break;
      }
    }
    return std::move(doc_);
  }

 private:
  bool done() const { return i_ >= tokens_.size(); }
  // At the end of the tokens, errors point just past the last byte.
  std::size_t here() const { return done() ? text_.size() : tokens_[i_].span.begin; }
  bool next_is(TokenKind kind) const { return !done() && tokens_[i_].kind == kind; }

  void skip(TokenKind kind) {
    while (next_is(kind)) ++i_;
  }
  // Skips spaces, line ends and comments (inside arrays and inline tables).
  void skip_blank() {
    while (next_is(TokenKind::kWhitespace) || next_is(TokenKind::kNewline) ||
           next_is(TokenKind::kComment)) {
      ++i_;
    }
  }

  static SyntaxError error_at(std::size_t offset, std::string message) {
    return SyntaxError{offset, std::move(message)};
  }

  std::optional<SyntaxError> expect(TokenKind kind) {
    if (!next_is(kind)) {
      return error_at(here(), "expected " + std::string(token_kind_name(kind)));
    }
    ++i_;
    return std::nullopt;
  }

  std::vector<Pair>& current_scope() {
    // Pairs go to the root until the first header, then to the latest header's table.
    return doc_.tables.empty() ? doc_.root : doc_.tables.back().pairs;
  }

  std::optional<SyntaxError> header() {
    Table table;
    table.is_array = tokens_[i_].kind == TokenKind::kArrayTableOpen;
    ++i_;
    skip(TokenKind::kWhitespace);
    auto key = parse_key();
    if (!key) return std::move(key).error();
    table.name = std::move(*key);
    skip(TokenKind::kWhitespace);
    if (auto err = expect(table.is_array ? TokenKind::kArrayTableClose : TokenKind::kTableClose)) {
      return err;
    }
    // Read before finish_line moves line_begin_ past the line end, so the header span runs from
    // the line start through its line end.
    const std::size_t begin = line_begin_;
    auto end = finish_line();
    if (!end) return std::move(end).error();
    table.header = {begin, *end};
    doc_.tables.push_back(std::move(table));
    return std::nullopt;
  }

  std::optional<SyntaxError> line_pair() {
    // Captured before the value is parsed: a multiline string or array leaves line_begin_ alone,
    // so "a = [\n 1\n]\n" gives the line {0, 11}.
    const std::size_t begin = line_begin_;
    auto pair = parse_pair(0);
    if (!pair) return std::move(pair).error();
    auto end = finish_line();
    if (!end) return std::move(end).error();
    // Widens parse_pair's key-to-value span to the whole line; inline members keep the narrower
    // one.
    pair->line = {begin, *end};
    current_scope().push_back(std::move(*pair));
    return std::nullopt;
  }

  // After a header or a pair: optional spaces and comment, then the line end
  // (consumed) or the end of the text. Returns the offset after the line end.
  std::expected<std::size_t, SyntaxError> finish_line() {
    skip(TokenKind::kWhitespace);
    if (next_is(TokenKind::kComment)) ++i_;
    // With no line end left, the span ends at the text's end.
    if (done()) return text_.size();
    // Anything else after an entry, such as a second pair on the same line, is an error.
    if (!next_is(TokenKind::kNewline)) {
      return std::unexpected(error_at(here(), "expected a line end"));
    }
    line_begin_ = tokens_[i_].span.end;
    ++i_;
    return line_begin_;
  }

  // A key is one or more parts joined by dots with optional spaces around them; its span runs from
  // the first part to the last, so "b . c" spans five bytes.
  std::expected<Key, SyntaxError> parse_key() {
    Key key;
    while (true) {
      if (done() || !is_key_part(tokens_[i_].kind)) {
        return std::unexpected(error_at(here(), "expected a key"));
      }
      const Token& t = tokens_[i_++];
      auto name = decode_key_part(t.kind, t.span.of(text_));
      if (!name) {
        // decode_key_part gives offsets within the written part; adding the part's start turns
        // them into text offsets.
        return std::unexpected(
            error_at(t.span.begin + name.error().offset, std::move(name.error().message)));
      }
      key.parts.push_back({std::move(*name), t.span});
      // A dot may follow after optional spaces; otherwise the key ends here.
      const std::size_t mark = i_;
      skip(TokenKind::kWhitespace);
      if (!next_is(TokenKind::kDot)) {
        // Without a dot, the spaces are left for the caller, with i_ just after the last key part.
        i_ = mark;
        break;
      }
      ++i_;
      skip(TokenKind::kWhitespace);
    }
    // parts cannot be empty here, since the first iteration either pushes a part or returns an
    // error.
    key.span = {key.parts.front().span.begin, key.parts.back().span.end};
    return key;
  }

  // depth is the number of inline tables this pair sits in, 0 for a line pair.
  std::expected<Pair, SyntaxError> parse_pair(int depth) {
    Pair pair;
    auto key = parse_key();
    if (!key) return std::unexpected(std::move(key).error());
    pair.key = std::move(*key);
    skip(TokenKind::kWhitespace);
    if (auto err = expect(TokenKind::kEquals)) return std::unexpected(std::move(*err));
    skip(TokenKind::kWhitespace);
    auto value = parse_value(depth);
    if (!value) return std::unexpected(std::move(value).error());
    pair.value = std::move(*value);
    pair.line = {pair.key.span.begin, pair.value.span.end};
    return pair;
  }

  std::expected<Value, SyntaxError> parse_value(int depth) {
    if (done()) return std::unexpected(error_at(here(), "expected a value"));
    const Token& t = tokens_[i_];
    switch (t.kind) {
      case TokenKind::kBasicString:
      case TokenKind::kLiteralString:
      case TokenKind::kMultilineBasicString:
      case TokenKind::kMultilineLiteralString:
        ++i_;
        // Strings and scalars are one token each and are kept as written, undecoded.
        return Value{ValueKind::kString, t.span, {}};
      case TokenKind::kScalar:
        ++i_;
        return Value{ValueKind::kScalar, t.span, {}};
      case TokenKind::kArrayOpen:
        // Arrays are scanned, not recursed into, so kMaxNesting does not apply to them.
        return parse_array();
      case TokenKind::kInlineTableOpen:
        return parse_inline_table(depth + 1);
      default:
        return std::unexpected(error_at(t.span.begin, "expected a value"));
    }
  }

  // An array is kept whole: find its closing bracket.
  std::expected<Value, SyntaxError> parse_array() {
    const std::size_t begin = tokens_[i_].span.begin;
    // Counts openers of both kinds: "[1, {a = [2]}]" goes 1, 2, 3, 2, 1, 0 and returns the whole
    // span. A "}" that brings the count to zero stops the scan with "unterminated array".
    int depth = 0;
    while (!done()) {
      const Token& t = tokens_[i_++];
      if (t.kind == TokenKind::kArrayOpen || t.kind == TokenKind::kInlineTableOpen) {
        ++depth;
      } else if (t.kind == TokenKind::kArrayClose || t.kind == TokenKind::kInlineTableClose) {
        if (--depth == 0) {
          if (t.kind != TokenKind::kArrayClose) break;
          return Value{ValueKind::kArray, {begin, t.span.end}, {}};
        }
      }
    }
    // Reached when the tokens run out first; the error points at the opening bracket.
    return std::unexpected(error_at(begin, "unterminated array"));
  }

  std::expected<Value, SyntaxError> parse_inline_table(int depth) {
    // The outermost inline table has depth 1, so the 129th level of nesting fails here.
    if (depth > kMaxNesting) return std::unexpected(error_at(here(), "nesting too deep"));
    Value value;
    value.kind = ValueKind::kInlineTable;
    value.span.begin = tokens_[i_].span.begin;
    ++i_;
    // Blank space, line ends and comments are skipped after "{", after each member and after each
    // comma, so "{}" and a trailing comma before "}" are both accepted.
    skip_blank();
    // If the tokens run out, next_is is false and parse_pair fails at the text's end, so the loop
    // never reads past the tokens.
    while (!next_is(TokenKind::kInlineTableClose)) {
      auto member = parse_pair(depth);
      if (!member) return std::unexpected(std::move(member).error());
      value.members.push_back(std::move(*member));
      skip_blank();
      if (next_is(TokenKind::kComma)) {
        ++i_;
        skip_blank();
      } else if (!next_is(TokenKind::kInlineTableClose)) {
        return std::unexpected(error_at(here(), "expected ',' or '}'"));
      }
    }
    // The loop exits only with i_ on "}", so this index is in range.
    value.span.end = tokens_[i_].span.end;
    ++i_;
    return value;
  }

  std::string_view text_;
  const std::vector<Token>& tokens_;
  std::size_t i_ = 0;
  // Advanced only where run() or finish_line consumes a line end.
  std::size_t line_begin_ = 0;
  Document doc_;
};

}  // namespace

std::expected<std::string, SyntaxError> decode_key_part(TokenKind kind, std::string_view written) {
  switch (kind) {
    case TokenKind::kBareKey:
      return std::string(written);
    case TokenKind::kLiteralString:
      // A string shorter than 2 bytes cannot hold both quotes and falls through to "expected a
      // key" at offset 0.
      if (written.size() < 2) break;
      return std::string(written.substr(1, written.size() - 2));
    case TokenKind::kBasicString:
      if (written.size() < 2) break;
      // body_offset 1 skips the opening quote, so error offsets are relative to `written`.
      return unescape_basic(written.substr(1, written.size() - 2), 1);
    default:
      break;
  }
  return std::unexpected(SyntaxError{0, "expected a key"});
}

std::expected<Document, SyntaxError> parse_outline(std::string_view text) {
  auto tokens = lex(text);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  // tokens lives until run() returns, as the parser's reference requires.
  return OutlineParser(text, *tokens).run();
}

}  // namespace morlith::toml
