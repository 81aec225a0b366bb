/*
 * Keeps the text as lines of UTF-32 characters with a row and column cursor. Every edit first
 * stores a full snapshot of lines and cursor through remember(), so undo and redo just swap whole
 * snapshots. input() maps a key to one edit or cursor move. lines_ always holds at least one line
 * and the cursor stays inside it, which every lines_[cursor_.row] access relies on.
 */
#include "tui/text_editor.hpp"

#include <algorithm>

#include "tui/text_width.hpp"

namespace morlith::tui {
namespace {

constexpr std::size_t kMaxHistory = 50;

}  // namespace

TextEditor::TextEditor(std::string_view text) {
  // One insert_text call, so the whole starting text is a single undo step.
  if (!text.empty()) insert_text(decode_utf8(text));
}

void TextEditor::remember() {
  undo_.push_back(Snapshot{lines_, cursor_});
  // A new change makes the redo steps no longer apply.
  if (undo_.size() > kMaxHistory) undo_.erase(undo_.begin());
  redo_.clear();
}

void TextEditor::insert_char(char32_t c) {
  if (c == U'\n') return insert_newline();
  remember();
  lines_[cursor_.row].insert(cursor_.col, 1, c);
  ++cursor_.col;
}

void TextEditor::insert_text(std::u32string_view text) {
  if (text.empty()) return;
  remember();
  for (char32_t c : text) {
    // Carriage returns are dropped, so CRLF text splits on the LF only.
    if (c == U'\r') continue;
    if (c == U'\n') {
      // The tail after the cursor becomes the next line, and the cursor moves to its start.
      std::u32string rest = lines_[cursor_.row].substr(cursor_.col);
      lines_[cursor_.row].erase(cursor_.col);
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(cursor_.row) + 1, std::move(rest));
      ++cursor_.row;
      cursor_.col = 0;
    } else {
      lines_[cursor_.row].insert(cursor_.col, 1, c);
      ++cursor_.col;
    }
  }
}

void TextEditor::insert_newline() { insert_text(U"\n"); }

bool TextEditor::delete_char() {
  if (cursor_.col > 0) {
    remember();
    lines_[cursor_.row].erase(cursor_.col - 1, 1);
    --cursor_.col;
    return true;
  }
  if (cursor_.row == 0) return false;
  remember();
  // At column 0 this line is joined onto the previous one and the cursor lands at the join, e.g.
  // "ab" + "cd" leaves it at column 2.
  const std::size_t col = lines_[cursor_.row - 1].size();
  lines_[cursor_.row - 1] += lines_[cursor_.row];
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(cursor_.row));
  --cursor_.row;
  cursor_.col = col;
  return true;
}

bool TextEditor::delete_next_char() {
  std::u32string& line = lines_[cursor_.row];
  if (cursor_.col < line.size()) {
    remember();
    lines_[cursor_.row].erase(cursor_.col, 1);
    return true;
  }
  // At the end of the last line nothing follows; otherwise the next line is joined on and the
  // cursor stays where it is.
  if (cursor_.row + 1 >= lines_.size()) return false;
  remember();
  lines_[cursor_.row] += lines_[cursor_.row + 1];
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(cursor_.row) + 1);
  return true;
}

bool TextEditor::delete_line_end() {
  // At the line's end nothing is removed; unlike Delete, this never joins lines.
  if (cursor_.col >= lines_[cursor_.row].size()) return false;
  remember();
  lines_[cursor_.row].erase(cursor_.col);
  return true;
}

bool TextEditor::undo() {
  if (undo_.empty()) return false;
  // The current state moves to redo, so undo followed by redo gives it back.
  redo_.push_back(Snapshot{lines_, cursor_});
  lines_ = std::move(undo_.back().lines);
  cursor_ = undo_.back().cursor;
  undo_.pop_back();
  return true;
}

bool TextEditor::redo() {
  if (redo_.empty()) return false;
  undo_.push_back(Snapshot{lines_, cursor_});
  lines_ = std::move(redo_.back().lines);
  cursor_ = redo_.back().cursor;
  redo_.pop_back();
  return true;
}

bool TextEditor::move(const KeyEvent& key) {
  const Cursor before = cursor_;
  const std::size_t len = lines_[cursor_.row].size();
  const bool ctrl = key.has(kCtrl);
  // Each move answers to its key or to Ctrl with its letter, e.g. Ctrl+B acts as Left.
  auto is = [&](KeyCode code, char32_t ctrl_letter) {
    return key.code == code || (ctrl && key.is_char(ctrl_letter));
  };
  if (is(KeyCode::kLeft, U'b')) {
    if (cursor_.col > 0) {
      --cursor_.col;
    } else if (cursor_.row > 0) {
      --cursor_.row;
      cursor_.col = lines_[cursor_.row].size();
    }
  } else if (is(KeyCode::kRight, U'f')) {
    if (cursor_.col < len) {
      ++cursor_.col;
    } else if (cursor_.row + 1 < lines_.size()) {
      ++cursor_.row;
      cursor_.col = 0;
    }
  } else if (is(KeyCode::kUp, U'p')) {
    if (cursor_.row > 0) {
      --cursor_.row;
      cursor_.col = std::min(cursor_.col, lines_[cursor_.row].size());
    }
  } else if (is(KeyCode::kDown, U'n')) {
    if (cursor_.row + 1 < lines_.size()) {
      ++cursor_.row;
      cursor_.col = std::min(cursor_.col, lines_[cursor_.row].size());
    }
  } else if (is(KeyCode::kHome, U'a')) {
    cursor_.col = 0;
  } else if (is(KeyCode::kEnd, U'e')) {
    cursor_.col = len;
  } else {
    return false;
  }
  // True only when the cursor actually moved, so Left at the very start returns false.
  return cursor_ != before;
}

bool TextEditor::input(const KeyEvent& key) {
  const bool ctrl = key.has(kCtrl);
  if (ctrl && key.code == KeyCode::kChar) {
    switch (key.ch) {
      case U'u': return undo();
      case U'r': return redo();
      case U'j': insert_newline(); return true;
      case U'h': return delete_char();
      case U'd': return delete_next_char();
      case U'k': return delete_line_end();
      // Other Ctrl letters are tried as moves; an unbound one returns false.
      default: return move(key);
    }
  }
  switch (key.code) {
    case KeyCode::kChar:
      // Alt combinations and control characters (below 0x20, and DEL) are not inserted.
      if (key.has(kAlt) || key.ch < 0x20 || key.ch == 0x7F) return false;
      insert_char(key.ch);
      return true;
    case KeyCode::kEnter: insert_newline(); return true;
    case KeyCode::kBackspace: return delete_char();
    case KeyCode::kDelete: return delete_next_char();
    default: return move(key);
  }
}

std::vector<std::string> TextEditor::lines() const {
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& line : lines_) out.push_back(encode_utf8(line));
  return out;
}

std::string TextEditor::text() const {
  std::string out;
  // Lines are joined with no separator, so line breaks do not appear in the result.
  for (const auto& line : lines_) out += encode_utf8(line);
  return out;
}

}  // namespace morlith::tui
