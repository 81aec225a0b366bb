// File: tui/text_editor.hpp
//
// A small multi-line text editor: lines of characters, a cursor, and an
// undo history in which every change is one step.
//
// Keys (TextEditor::input): printable characters insert at the cursor;
// Ctrl+J inserts a line break; Backspace / Ctrl+H and Delete / Ctrl+D remove
// a character (joining lines at their ends); Ctrl+K removes the rest of the
// line; the arrows, Home / End, Ctrl+A / Ctrl+E, Ctrl+B / Ctrl+F and
// Ctrl+P / Ctrl+N move the cursor; Ctrl+U undoes the latest change and
// Ctrl+R redoes it. Enter also breaks the line (the menu takes Enter before
// it reaches the editor).
//
// Example:
//   TextEditor e("4444");          // cursor after the last "4"
//   e.input(KeyEvent::key(KeyCode::kBackspace));
//   e.text()                       -> "444"
//   e.input(KeyEvent::character(U'u', kCtrl));   // undo the deletion
//   e.input(KeyEvent::character(U'u', kCtrl));   // undo the starting text
//   e.text()                       -> ""
//
// A plain value; one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/key_event.hpp"

namespace morlith::tui {

class TextEditor {
 public:
  struct Cursor {
    std::size_t row = 0;
    std::size_t col = 0;  // in characters
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };

  // TextEditor()
  //
  // An editor holding `text` (its line breaks start new lines) with the
  // cursor after its last character. Putting the text in is the first
  // change of the history, so one undo empties the editor again.
  explicit TextEditor(std::string_view text = {});

  // input()
  //
  // Applies one key as listed above; true when the key did something
  // (moved the cursor or changed the text).
  bool input(const KeyEvent& key);

  void insert_char(char32_t c);
  void insert_text(std::u32string_view text);
  void insert_newline();
  bool delete_char();       // before the cursor
  bool delete_next_char();  // at the cursor
  bool delete_line_end();
  bool undo();
  bool redo();

  // lines(): the text, one UTF-8 string per line.
  [[nodiscard]] std::vector<std::string> lines() const;
  // text(): the lines joined with no separator.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] Cursor cursor() const { return cursor_; }
  [[nodiscard]] const std::vector<std::u32string>& raw_lines() const { return lines_; }

 private:
  struct Snapshot {
    std::vector<std::u32string> lines;
    Cursor cursor;
  };
  void remember();  // before a change
  bool move(const KeyEvent& key);

  std::vector<std::u32string> lines_{std::u32string()};
  Cursor cursor_;
  std::vector<Snapshot> undo_;
  std::vector<Snapshot> redo_;
};

}  // namespace morlith::tui
