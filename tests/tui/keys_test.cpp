// Key handling of the menu: moving, screens, the editor, toggling, saving,
// confirming and quitting.

#include "tui/keys.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "key_events.hpp"

namespace morlith::tui {
namespace {

using testing::ch;
using testing::key;
using testing::kEnter;
using testing::kEsc;
using testing::kUp;
using testing::kDown;

using testing::TempDir;
using testing::settings_in;

// Each test gets a state loaded from built-in settings whose data directory is `data` inside a
// fresh temporary directory, so loading and saving only touch that directory, which is removed
// when the test ends.
class Keys : public ::testing::Test {
 protected:
  // Declared before `s` on purpose: members are built in declaration order and the initializer of
  // `s` reads `dir.path()`, so swapping them would read a path that is not set yet.
  TempDir dir;
  TuiAppState s = load_config_and_merge(settings_in(dir.path() / "data"));

  // Feeds the keys one by one to handle_key_event, which changes `s` in place, so each key sees
  // the state the previous one left.
  void press(std::initializer_list<KeyEvent> keys) {
    for (const KeyEvent& k : keys) handle_key_event(k, s);
  }
  // Sends each code point as a plain character with no modifiers.
  void type(std::u32string_view text) {
    for (char32_t c : text) handle_key_event(ch(c), s);
  }
  // Opens the screen of main-menu row `row`.
  void open_screen(std::size_t row) {
    // Resets the screen and selection first, so Enter always acts on the main menu's row `row`
    // wherever the previous step left the state.
    s.screen = TuiScreen::kMainMenu;
    s.selected = row;
    press({kEnter});
  }
};

// The main menu has eight rows, 0 to 7, and moving clamps at both ends instead of wrapping.
TEST_F(Keys, MovingStopsAtTheEnds) {
  press({kUp});
  EXPECT_EQ(s.selected, 0u);
  // Each of the three presses moves one row down, 0 → 3.
  press({ch(U'j'), kDown, ch(U'j', kAlt)});  // modifiers are ignored outside the editor
  EXPECT_EQ(s.selected, 3u);
  // Ten more presses stop at the last row, 7.
  for (int i = 0; i < 10; ++i) press({kDown});
  EXPECT_EQ(s.selected, 7u);
  // Only k moves (7 → 6); Left, Tab and x leave the selection where it is.
  press({ch(U'k'), key(KeyCode::kLeft), key(KeyCode::kTab), ch(U'x')});
  EXPECT_EQ(s.selected, 6u);

  open_screen(0);  // the quick check has no rows
  EXPECT_EQ(s.screen, TuiScreen::kQuickCheck);
  // On a screen without rows, moving keeps the selection at 0, Enter does nothing, and q does not
  // quit.
  press({kDown, kUp, kEnter, ch(U'q')});
  EXPECT_EQ(s.screen, TuiScreen::kQuickCheck);
  EXPECT_EQ(s.selected, 0u);
  EXPECT_FALSE(s.quit);
}

// Rows 0 to 5 open the screens in the order of `targets`; every screen opens with the selection at
// 0, and Esc returns to the main menu with the selection reset to 0, not the row that opened it.
TEST_F(Keys, ScreensOpenFromTheMainMenuAndEscGoesBack) {
  const TuiScreen targets[] = {TuiScreen::kQuickCheck,   TuiScreen::kBasic,
                               TuiScreen::kUpstream,     TuiScreen::kVision,
                               TuiScreen::kTokenAnomaly, TuiScreen::kToolSecurity};
  for (std::size_t row = 0; row < std::size(targets); ++row) {
    SCOPED_TRACE(row);
    open_screen(row);
    EXPECT_EQ(s.screen, targets[row]);
    EXPECT_EQ(s.selected, 0u);
    press({ch(U'q')});  // q only quits on the main menu
    EXPECT_FALSE(s.quit);
    // Rows 1 to 5 have setting rows, so Down moves off 0 there and the following check shows that
    // Esc resets the selection.
    if (row > 0) press({kDown});
    press({kEsc});
    EXPECT_EQ(s.screen, TuiScreen::kMainMenu);
    EXPECT_EQ(s.selected, 0u);
  }
  // Row 7 opens the confirmation screen, where q and Down change nothing and N goes back; on the
  // main menu, q with Ctrl still quits.
  open_screen(7);
  EXPECT_EQ(s.screen, TuiScreen::kConfirm);
  press({ch(U'q'), kDown});
  EXPECT_EQ(s.screen, TuiScreen::kConfirm);
  press({ch(U'N')});
  EXPECT_EQ(s.screen, TuiScreen::kMainMenu);
  press({ch(U'q', kCtrl)});
  EXPECT_TRUE(s.quit);
}

TEST_F(Keys, ConfirmAndEscOnTheMainMenu) {
  open_screen(7);
  // Ctrl+Y still counts as yes on the confirmation screen.
  press({ch(U'y', kCtrl)});
  EXPECT_TRUE(s.confirmed);

  // A copy with the confirmation undone shows that Esc on the main menu quits, just like q.
  TuiAppState other = s;
  other.confirmed = false;
  other.screen = TuiScreen::kMainMenu;
  handle_key_event(kEsc, other);
  EXPECT_TRUE(other.quit);
}

// Row 0 of the basic screen is the port; Enter opens the editor with the current text, and while
// it is open every key goes to the editor, not to navigation.
TEST_F(Keys, EditorAcceptsJoinedTextAndEscKeepsTheOld) {
  open_screen(1);  // basic settings, first row: the port
  press({kEnter});
  ASSERT_TRUE(s.editing);
  EXPECT_EQ(s.editing->key, "port");
  EXPECT_EQ(s.editing->editor.text(), "4444");
  press({ch(U'q'), kUp, kDown});  // all go to the editor: "4444q"
  EXPECT_EQ(s.screen, TuiScreen::kBasic);
  EXPECT_EQ(s.selected, 0u);
  EXPECT_FALSE(s.quit);
  // Trace: Backspace removes the q, then x, Ctrl+J and 5 are typed; Enter accepts and closes the
  // editor.
  press({key(KeyCode::kBackspace), ch(U'x'), ch(U'j', kCtrl), ch(U'5')});
  press({kEnter});
  EXPECT_FALSE(s.editing);
  EXPECT_EQ(s.port, "4444x5");  // stored as typed, line break dropped

  // Esc closes the editor and discards "999", so the stored text keeps its earlier value.
  press({kEnter});
  type(U"999");
  press({kEsc});
  EXPECT_EQ(s.port, "4444x5");

  press({kEnter, ch(U'u', kCtrl), kEnter});  // Ctrl+U on the starting text empties it
  EXPECT_EQ(s.port, "");
}

// Upstream row 1 is the API key, a secret row; its editor opens empty instead of showing the
// stored secret.
TEST_F(Keys, SecretEditorStartsEmpty) {
  s.api_key = "sk-old";
  open_screen(2);
  press({kDown, kEnter});
  ASSERT_TRUE(s.editing);
  EXPECT_EQ(s.editing->key, "api_key");
  EXPECT_EQ(s.editing->editor.text(), "");
  press({kEsc});
  EXPECT_EQ(s.api_key, "sk-old");
  // Accepting the empty editor overwrites the secret with an empty text, so opening a secret and
  // pressing Enter clears it.
  press({kEnter, kEnter});
  EXPECT_EQ(s.api_key, "");
  press({kEnter});  // an empty secret opens with its (empty) text
  type(U"sk-new");
  press({kEnter});
  EXPECT_EQ(s.api_key, "sk-new");
}

// The basic screen has no api_key row, so Enter closes the editor and writes nothing.
TEST_F(Keys, AcceptDropsTextWhoseRowIsNotOnTheScreen) {
  s.screen = TuiScreen::kBasic;
  s.editing = Editing{"api_key", TextEditor("changed")};
  press({kEnter});
  EXPECT_FALSE(s.editing);
  EXPECT_EQ(s.api_key, "");
}

// Row 4 of the basic screen is the Chinese thinking switch: Enter flips it without opening an
// editor, and a second Enter flips it back.
TEST_F(Keys, EnterTogglesOnlyTheChineseThinkingRow) {
  open_screen(1);
  for (int i = 0; i < 4; ++i) press({kDown});
  press({kEnter});
  EXPECT_TRUE(s.chinese_thinking);
  EXPECT_FALSE(s.editing);
  press({kEnter});
  EXPECT_FALSE(s.chinese_thinking);
}

TEST_F(Keys, SaveWritesTheConvertedSettings) {
  s.port = "6001";
  s.data_dir = (dir.path() / "new-data").string();
  s.selected = 6;
  press({kEnter});
  const auto target = dir.path() / "new-data" / "config.json";
  EXPECT_EQ(s.status_message, "配置已保存到: " + target.string());
  EXPECT_EQ(s.screen, TuiScreen::kMainMenu);
  EXPECT_EQ(s.selected, 6u);
  auto saved = Args::load_from_file(target);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->port, 6001);
  EXPECT_EQ(s.port, "6001");  // the menu's texts stay as they were

  // An unparsable port makes the conversion fail; only the status line reports it, and the file
  // written before keeps port 6001.
  s.port = "bad";
  s.status_message.reset();
  press({kEnter});
  EXPECT_EQ(s.status_message, "配置验证失败，请检查参数");
  EXPECT_EQ(Args::load_from_file(target)->port, 6001);  // nothing written
}

// The data directory lies below a regular file, so creating it fails; the status message carries
// the system's error text after its prefix.
TEST_F(Keys, SaveIntoAnUnusableDirectoryReportsTheFailure) {
  testing::write_file(dir.path() / "plain-file", "x");
  s.data_dir = (dir.path() / "plain-file" / "data").string();
  s.selected = 6;
  press({kEnter});
  ASSERT_TRUE(s.status_message);
  EXPECT_TRUE(s.status_message->starts_with("保存失败: ")) << *s.status_message;
  EXPECT_NE(s.status_message->find("Not a directory"), std::string::npos) << *s.status_message;
  EXPECT_EQ(s.screen, TuiScreen::kMainMenu);
}

}  // namespace
}  // namespace morlith::tui
