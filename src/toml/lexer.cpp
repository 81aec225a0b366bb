/*
 * Splits TOML text into tokens that follow one another with no gap, byte for byte, checking only
 * the structure the outline needs, not the meaning of values. `Lexer` keeps a stack of frames, one
 * per open context (root, table header, array, inline table), each with a mode saying what it
 * expects next. `run()` calls `step()` until the text is used up; `step()` dispatches on the
 * current byte and the innermost context. Every token goes out through `emit()`, which also moves
 * `pos_` to the token's end. `lex()` is the only entry point, and `token_kind_name()` gives names
 * for messages.
 */
#include "toml/lexer.hpp"

#include <optional>
#include <utility>

namespace morlith::toml {
namespace {

bool is_bare_key_char(unsigned char c) {
  // Bytes from 0x80 on are accepted so that keys of newer TOML versions
  // (Unicode bare keys) still lex; the validating parser has the last word.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c >= 0x80;
}

// Bytes of an unquoted value: numbers, booleans, inf/nan, dates and times all become one kScalar
// run, such as "+1_000" or "1979-05-27T07:32:00Z", without checking which of these it is.
bool is_scalar_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '+' || c == '.' || c == ':';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `s` is a full date "YYYY-MM-DD", the part of a date-time that
// may be followed by a space instead of "T".
bool is_full_date(std::string_view s) {
  // Checks the shape only, not the ranges: "9999-99-99" passes.
  return s.size() == 10 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) &&
         is_digit(s[3]) && s[4] == '-' && is_digit(s[5]) && is_digit(s[6]) && s[7] == '-' &&
         is_digit(s[8]) && is_digit(s[9]);
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Each `step()` either emits a token of at least one byte or returns an error, so the loop
  // always ends.
  std::expected<std::vector<Token>, SyntaxError> run() {
    stack_.push_back({Context::kRoot, Mode::kKey});
    // A byte order mark is not part of the document; keep it as spacing.
    if (at("\xEF\xBB\xBF")) emit(TokenKind::kWhitespace, 3);
    while (pos_ < text_.size()) {
      if (auto err = step()) return std::unexpected(std::move(*err));
    }
    // A stack deeper than the root frame means a header, array or inline table was opened and
    // never closed; only the innermost one is reported.
    if (stack_.size() > 1) {
      switch (stack_.back().context) {
        case Context::kTableHeader:
        case Context::kArrayTableHeader:
          return fail(pos_, "unterminated table header");
        case Context::kArray:
          return fail(pos_, "unterminated array");
        case Context::kInlineTable:
          return fail(pos_, "unterminated inline table");
        case Context::kRoot:
          break;
      }
    }
    // Text ending right after '=', as in "a =", leaves the root frame waiting for a value, because
    // no line end came to reset it.
    if (stack_.back().mode == Mode::kValue) return fail(pos_, "missing value");
    return std::move(tokens_);
  }

 private:
  enum class Context : std::uint8_t {
    kRoot,
    kTableHeader,
    kArrayTableHeader,
    kArray,
    kInlineTable,
  };
  // What the innermost context expects next.
  enum class Mode : std::uint8_t { kKey, kValue, kAfterValue };
  // One open context and what it expects next; pushed on an opening bracket and popped on the
  // matching close.
  struct Frame {
    Context context;
    Mode mode;
  };

  static std::unexpected<SyntaxError> fail(std::size_t offset, std::string message) {
    return std::unexpected(SyntaxError{offset, std::move(message)});
  }
  static std::optional<SyntaxError> error(std::size_t offset, std::string message) {
    return SyntaxError{offset, std::move(message)};
  }

  // Returns '\0' past the end, so callers can compare without a bounds check; a real NUL byte in
  // the text reads the same.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  // `substr` clamps at the end of the text, so a tail shorter than `s` compares unequal.
  bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void emit(TokenKind kind, std::size_t end) {
    tokens_.push_back({kind, {pos_, end}});
    pos_ = end;
  }

  Frame& top() { return stack_.back(); }

  // Marks the value just emitted as complete in the enclosing context.
  void value_done() { top().mode = Mode::kAfterValue; }

  std::optional<SyntaxError> step() {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t') {
      std::size_t end = pos_;
      while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t')) ++end;
      emit(TokenKind::kWhitespace, end);
      return std::nullopt;
    }
    if (c == '\n' || c == '\r') return newline();
    if (c == '#') return comment();

    switch (top().context) {
      case Context::kRoot:
        // '[' opens a header only as the first non-space byte of a root line; whitespace returns
        // before this, so "  [a]" is still a header. Elsewhere in the root, '[' is an array value
        // or an error in a key.
        if (line_start_ && c == '[') return header_open();
        line_start_ = false;
        return top().mode == Mode::kValue ? value() : key_or_equals();
      case Context::kTableHeader:
      case Context::kArrayTableHeader:
        return header_part();
      case Context::kArray:
        return array_part();
      case Context::kInlineTable:
        return inline_table_part();
    }
    return error(pos_, "unexpected character");
  }

  // A lone '\r' is refused; "\r\n" becomes one two-byte token. In the root a line end ends the
  // pair, so the next line must start a new key, and "a =\n" is an error.
  std::optional<SyntaxError> newline() {
    std::size_t end = pos_ + 1;
    if (text_[pos_] == '\r') {
      if (peek(1) != '\n') return error(pos_, "carriage return without line feed");
      end = pos_ + 2;
    }
    switch (top().context) {
      case Context::kRoot:
        if (top().mode == Mode::kValue) return error(pos_, "missing value");
        top().mode = Mode::kKey;
        line_start_ = true;
        break;
      case Context::kTableHeader:
      case Context::kArrayTableHeader:
        return error(pos_, "line end inside a table header");
      case Context::kArray:
      // Inside arrays and inline tables a line end leaves the mode unchanged.
      case Context::kInlineTable:  // allowed from TOML 1.1 on
        break;
    }
    emit(TokenKind::kNewline, end);
    return std::nullopt;
  }

  // The comment stops before the line end so that the line end gets its own token; a '\r' not
  // followed by '\n' stays inside the comment.
  std::optional<SyntaxError> comment() {
    if (top().context == Context::kTableHeader || top().context == Context::kArrayTableHeader) {
      return error(pos_, "comment inside a table header");
    }
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '\n' &&
           !(text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n')) {
      ++end;
    }
    emit(TokenKind::kComment, end);
    return std::nullopt;
  }

  // Only the next byte decides: "[[a]]" opens an array-of-tables header.
  std::optional<SyntaxError> header_open() {
    line_start_ = false;
    if (peek(1) == '[') {
      emit(TokenKind::kArrayTableOpen, pos_ + 2);
      stack_.push_back({Context::kArrayTableHeader, Mode::kKey});
    } else {
      emit(TokenKind::kTableOpen, pos_ + 1);
      stack_.push_back({Context::kTableHeader, Mode::kKey});
    }
    return std::nullopt;
  }

  std::optional<SyntaxError> header_part() {
    const char c = text_[pos_];
    // After the close the root frame is set to kAfterValue, so `key_or_equals()` refuses anything
    // but a comment or a line end until the next line.
    if (c == ']') {
      if (top().context == Context::kArrayTableHeader) {
        if (peek(1) != ']') return error(pos_, "expected ']]'");
        emit(TokenKind::kArrayTableClose, pos_ + 2);
      } else {
        emit(TokenKind::kTableClose, pos_ + 1);
      }
      stack_.pop_back();
      value_done();  // only a comment or the line end may follow
      return std::nullopt;
    }
    return key_part();
  }

  // One piece of a key: bare part, quoted part or dot.
  std::optional<SyntaxError> key_part() {
    const char c = text_[pos_];
    if (c == '.') {
      emit(TokenKind::kDot, pos_ + 1);
      return std::nullopt;
    }
    if (c == '"' || c == '\'') {
      // A triple quote in a key is refused before the single-line string lexers could read `""` as
      // an empty key.
      if (at("\"\"\"") || at("'''")) return error(pos_, "multi-line string used as a key");
      return c == '"' ? basic_string() : literal_string();
    }
    if (is_bare_key_char(static_cast<unsigned char>(c))) {
      std::size_t end = pos_;
      while (end < text_.size() && is_bare_key_char(static_cast<unsigned char>(text_[end]))) {
        ++end;
      }
      emit(TokenKind::kBareKey, end);
      return std::nullopt;
    }
    return error(pos_, "unexpected character in key");
  }

  // Used for root lines only; after '=' the mode becomes kValue, and `step()` then routes the next
  // byte to `value()`.
  std::optional<SyntaxError> key_or_equals() {
    if (top().mode == Mode::kAfterValue) return error(pos_, "expected a line end after the value");
    if (text_[pos_] == '=') {
      emit(TokenKind::kEquals, pos_ + 1);
      top().mode = Mode::kValue;
      return std::nullopt;
    }
    return key_part();
  }

  std::optional<SyntaxError> value() {
    const char c = text_[pos_];
    if (c == '"') {
      // Strings and scalars mark the current frame done at once. '[' and '{' push a frame instead,
      // and the enclosing frame is marked done only when that frame is popped at the close.
      auto err = at("\"\"\"") ? multiline_string('"') : basic_string();
      if (!err) value_done();
      return err;
    }
    if (c == '\'') {
      auto err = at("'''") ? multiline_string('\'') : literal_string();
      if (!err) value_done();
      return err;
    }
    if (c == '[') {
      emit(TokenKind::kArrayOpen, pos_ + 1);
      stack_.push_back({Context::kArray, Mode::kValue});
      return std::nullopt;
    }
    if (c == '{') {
      emit(TokenKind::kInlineTableOpen, pos_ + 1);
      stack_.push_back({Context::kInlineTable, Mode::kKey});
      return std::nullopt;
    }
    // A full date followed by one space and a digit swallows the time too: "1979-05-27 07:32:00"
    // is one token, while "1979-05-27 # x" stays a date.
    if (is_scalar_char(static_cast<unsigned char>(c))) {
      std::size_t end = pos_;
      while (end < text_.size() && is_scalar_char(static_cast<unsigned char>(text_[end]))) ++end;
      // "1979-05-27 07:32:00": a date, one space, then the time.
      if (is_full_date(text_.substr(pos_, end - pos_)) && end + 1 < text_.size() &&
          text_[end] == ' ' && is_digit(text_[end + 1])) {
        ++end;
        while (end < text_.size() && is_scalar_char(static_cast<unsigned char>(text_[end]))) {
          ++end;
        }
      }
      emit(TokenKind::kScalar, end);
      value_done();
      return std::nullopt;
    }
    return error(pos_, "expected a value");
  }

  // The frame starts in kValue, and ']' is checked first, so "[]" and "[1,]" are accepted while
  // "[,1]" is refused.
  std::optional<SyntaxError> array_part() {
    const char c = text_[pos_];
    if (c == ']') {
      emit(TokenKind::kArrayClose, pos_ + 1);
      stack_.pop_back();
      value_done();
      return std::nullopt;
    }
    if (c == ',') {
      if (top().mode != Mode::kAfterValue) return error(pos_, "unexpected ','");
      emit(TokenKind::kComma, pos_ + 1);
      top().mode = Mode::kValue;
      return std::nullopt;
    }
    if (top().mode != Mode::kValue) return error(pos_, "expected ',' or ']'");
    return value();
  }

  std::optional<SyntaxError> inline_table_part() {
    const char c = text_[pos_];
    if (c == '}') {
      // A '}' is refused only while a value is pending after '='.
      if (top().mode == Mode::kValue) return error(pos_, "missing value");
      emit(TokenKind::kInlineTableClose, pos_ + 1);
      stack_.pop_back();
      value_done();
      return std::nullopt;
    }
    if (c == ',') {
      if (top().mode != Mode::kAfterValue) return error(pos_, "unexpected ','");
      emit(TokenKind::kComma, pos_ + 1);
      top().mode = Mode::kKey;
      return std::nullopt;
    }
    switch (top().mode) {
      case Mode::kKey:
        if (c == '=') {
          emit(TokenKind::kEquals, pos_ + 1);
          top().mode = Mode::kValue;
          return std::nullopt;
        }
        return key_part();
      case Mode::kValue:
        return value();
      case Mode::kAfterValue:
        return error(pos_, "expected ',' or '}'");
    }
    return error(pos_, "unexpected character");
  }

  // A backslash skips the next byte, so "a\"b" does not end at the escaped quote; the escapes
  // themselves are not checked. A backslash as the last byte steps past the end and reports the
  // string as unterminated. The token includes both quotes.
  std::optional<SyntaxError> basic_string() {
    std::size_t i = pos_ + 1;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        emit(TokenKind::kBasicString, i + 1);
        return std::nullopt;
      }
      if (c == '\n' || c == '\r') return error(i, "line end inside a string");
      if (c == '\\') {
        if (i + 1 < text_.size() && (text_[i + 1] == '\n' || text_[i + 1] == '\r')) {
          return error(i, "line end inside a string");
        }
        i += 2;
        continue;
      }
      ++i;
    }
    return error(pos_, "unterminated string");
  }

  // There are no escapes, so the first single quote ends the string.
  std::optional<SyntaxError> literal_string() {
    std::size_t i = pos_ + 1;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '\'') {
        emit(TokenKind::kLiteralString, i + 1);
        return std::nullopt;
      }
      if (c == '\n' || c == '\r') return error(i, "line end inside a string");
      ++i;
    }
    return error(pos_, "unterminated string");
  }

  // """...""" or '''...'''. Up to two quotes may directly precede the closing
  // delimiter ("""a""""" is the text a""), so the delimiter is the last three
  // quotes of a run of three to five.
  std::optional<SyntaxError> multiline_string(char quote) {
    // Scanning starts after the opening delimiter. In the basic form a backslash skips one byte,
    // so \" and a backslash before a line end are content. Runs of one or two quotes are content.
    // For """a""""" a run of five starts after 'a' and the token ends there; a run of six is an
    // error.
    std::size_t i = pos_ + 3;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '\\' && quote == '"') {
        i += 2;
        continue;
      }
      if (c == quote) {
        std::size_t run = 0;
        while (i + run < text_.size() && text_[i + run] == quote) ++run;
        if (run >= 3) {
          if (run > 5) return error(i, "too many quotes at the end of a multi-line string");
          emit(quote == '"' ? TokenKind::kMultilineBasicString
                            : TokenKind::kMultilineLiteralString,
               i + run);
          return std::nullopt;
        }
        i += run;
        continue;
      }
      ++i;
    }
    return error(pos_, "unterminated multi-line string");
  }

  // Not owned: the text must stay alive for the whole `run()`, since tokens hold offsets into it.
  std::string_view text_;
  std::size_t pos_ = 0;
  // True from a line end until the first byte other than a space or tab on a root line.
  bool line_start_ = true;
  std::vector<Frame> stack_;
  std::vector<Token> tokens_;
};

}  // namespace

std::expected<std::vector<Token>, SyntaxError> lex(std::string_view text) {
  return Lexer(text).run();
}

// The open and close kinds of arrays and of table headers share the same names, so a message
// cannot tell them apart.
std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::kWhitespace: return "whitespace";
    case TokenKind::kNewline: return "line end";
    case TokenKind::kComment: return "comment";
    case TokenKind::kBareKey: return "bare key";
    case TokenKind::kBasicString: return "basic string";
    case TokenKind::kLiteralString: return "literal string";
    case TokenKind::kMultilineBasicString: return "multi-line basic string";
    case TokenKind::kMultilineLiteralString: return "multi-line literal string";
    case TokenKind::kScalar: return "scalar";
    case TokenKind::kEquals: return "'='";
    case TokenKind::kDot: return "'.'";
    case TokenKind::kComma: return "','";
    case TokenKind::kArrayOpen: return "'['";
    case TokenKind::kArrayClose: return "']'";
    case TokenKind::kInlineTableOpen: return "'{'";
    case TokenKind::kInlineTableClose: return "'}'";
    case TokenKind::kTableOpen: return "'['";
    case TokenKind::kTableClose: return "']'";
    case TokenKind::kArrayTableOpen: return "'[['";
    case TokenKind::kArrayTableClose: return "']]'";
  }
  return "token";
}

}  // namespace morlith::toml
