// The menu's multi-line editor.

#include "tui/text_editor.hpp"

#include <gtest/gtest.h>

#include "key_events.hpp"

namespace morlith::tui {
namespace {

using testing::ch;
using testing::key;

TEST(TextEditor, StartsWithTextAndCursorAtItsEnd) {
  TextEditor e("端口80");
  EXPECT_EQ(e.text(), "端口80");
  EXPECT_EQ(e.cursor(), (TextEditor::Cursor{0, 4}));
  // Putting the starting text in is the first change: one undo empties it.
  EXPECT_TRUE(e.input(ch(U'u', kCtrl)));
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.input(ch(U'u', kCtrl)));
  EXPECT_TRUE(e.input(ch(U'r', kCtrl)));
  EXPECT_EQ(e.text(), "端口80");
}

TEST(TextEditor, InsertsDeletesAndMoves) {
  TextEditor e("ac");
  e.input(key(KeyCode::kLeft));
  e.input(ch(U'b'));
  EXPECT_EQ(e.text(), "abc");
  e.input(key(KeyCode::kHome));
  e.input(key(KeyCode::kDelete));
  EXPECT_EQ(e.text(), "bc");
  EXPECT_FALSE(e.input(key(KeyCode::kBackspace)));  // nothing before the cursor
  e.input(key(KeyCode::kEnd));
  e.input(key(KeyCode::kBackspace));
  EXPECT_EQ(e.text(), "b");
  EXPECT_FALSE(e.input(ch(U'x', kAlt)));  // no text from Alt+letter
  EXPECT_EQ(e.text(), "b");
}

TEST(TextEditor, LineBreaksSplitAndJoin) {
  TextEditor e("abcd");
  e.input(key(KeyCode::kLeft));
  e.input(key(KeyCode::kLeft));
  e.input(ch(U'j', kCtrl));  // the newline key
  EXPECT_EQ(e.lines(), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(e.text(), "abcd");  // joined with no separator
  EXPECT_EQ(e.cursor(), (TextEditor::Cursor{1, 0}));
  e.input(key(KeyCode::kUp));
  EXPECT_EQ(e.cursor(), (TextEditor::Cursor{0, 0}));
  e.input(key(KeyCode::kEnd));
  e.input(key(KeyCode::kDelete));  // joins the next line
  EXPECT_EQ(e.lines(), (std::vector<std::string>{"abcd"}));
  e.input(key(KeyCode::kRight));
  e.input(key(KeyCode::kRight));
  e.input(ch(U'j', kCtrl));
  e.input(key(KeyCode::kBackspace));  // at a line's start: joins with the one above
  EXPECT_EQ(e.lines(), (std::vector<std::string>{"abcd"}));
  EXPECT_EQ(e.cursor(), (TextEditor::Cursor{0, 4}));

  TextEditor multi("one\ntwo");
  EXPECT_EQ(multi.lines(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(multi.cursor(), (TextEditor::Cursor{1, 3}));
}

TEST(TextEditor, UndoRedoStepByStep) {
  TextEditor e;
  e.input(ch(U'a'));
  e.input(ch(U'b'));
  e.input(ch(U'k', kCtrl));  // nothing after the cursor: no change
  e.input(key(KeyCode::kHome));
  e.input(ch(U'k', kCtrl));
  EXPECT_EQ(e.text(), "");
  e.input(ch(U'u', kCtrl));
  EXPECT_EQ(e.text(), "ab");
  e.input(ch(U'u', kCtrl));
  EXPECT_EQ(e.text(), "a");
  e.input(ch(U'r', kCtrl));
  EXPECT_EQ(e.text(), "ab");
  e.input(ch(U'z'));  // a new change drops what could be redone
  EXPECT_FALSE(e.input(ch(U'r', kCtrl)));
  EXPECT_EQ(e.text(), "zab");
}

}  // namespace
}  // namespace morlith::tui
