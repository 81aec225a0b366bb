// The menu's loop over a scripted screen: frames, events, the one-shot
// status line and the ways out.

#include "tui/run.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "key_events.hpp"

namespace morlith::tui {
namespace {

using testing::ch;
using testing::kEnter;
using testing::kEsc;
using testing::kUp;

using testing::TempDir;
using testing::settings_in;

// Plays a fixed list of events and keeps every frame's footer row.
class ScriptedScreen : public Screen {
 public:
  // Returned in order; std::nullopt plays a failed read.
  std::deque<std::optional<TermEvent>> events;
  std::vector<std::string> footers;
  std::vector<std::string> headers;
  // The index of the frame whose draw fails; -1 means none does.
  int fail_on_frame = -1;

  Rect area() override { return Rect{0, 0, 100, 30}; }
  Result<void> draw(const Buffer& frame) override {
    // footers.size() counts the frames drawn so far, so 1 lets the first frame through and fails
    // the second.
    if (static_cast<int>(footers.size()) == fail_on_frame) return fail("gone");
    // Row 28 is the footer of the fixed 30-row area.
    footers.push_back(frame.row_text(28));
    headers.push_back(frame.row_text(0));
    return {};
  }
  std::optional<TermEvent> read_event() override {
    if (events.empty()) {
      // Running past the script fails the test, yet an Esc is still returned so the loop gets a
      // key instead of reading past the end.
      ADD_FAILURE() << "the loop asked for more events than scripted";
      return TermEvent{TermEvent::Kind::kKeyPress, KeyEvent::key(KeyCode::kEsc)};
    }
    auto e = events.front();
    events.pop_front();
    return e;
  }
  void keys(std::initializer_list<KeyEvent> ks) {
    for (const KeyEvent& k : ks) events.push_back(TermEvent{TermEvent::Kind::kKeyPress, k});
  }
};

class Loop : public ::testing::Test {
 protected:
  TempDir dir;
  ScriptedScreen screen;
  // Here the probe always reports false.
  PlaywrightProbe probe = [] { return false; };
  TuiAppState state() { return load_config_and_merge(settings_in(dir.path() / "data")); }
};

// q on the main menu ends the loop successfully with no settings, after two frames.
TEST_F(Loop, QuitReturnsNothing) {
  screen.keys({ch(U'q')});
  auto r = run_menu(screen, state(), probe);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(screen.footers.size(), 2u);
}

TEST_F(Loop, ConfirmReturnsTheEditedSettings) {
  // Up on the first row stays; then down to "确认并启动服务" (row 7).
  screen.keys({kUp});
  for (int i = 0; i < 7; ++i) screen.keys({KeyEvent::key(KeyCode::kDown)});
  // A resize carries no key and only causes a redraw.
  screen.events.push_back(TermEvent{TermEvent::Kind::kResize, {}});
  screen.events.push_back(std::nullopt);  // a failed read only redraws
  screen.events.push_back(TermEvent{TermEvent::Kind::kKeyRelease, ch(U'n')});  // dropped
  screen.keys({kEnter, ch(U'Y')});
  TuiAppState s = state();
  s.port = "7000";
  auto r = run_menu(screen, std::move(s), probe);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  // The result carries the port converted from the edited text, and the config option is unset.
  EXPECT_EQ((*r)->port, 7000);
  EXPECT_FALSE((*r)->config);
}

// Port 70000 is out of range, so y on the confirmation screen is refused and the menu stays open.
TEST_F(Loop, InvalidValueAtConfirmationKeepsTheMenuOpen) {
  Args cli = settings_in(dir.path() / "data");
  ASSERT_TRUE(cli.save_to_file(dir.path() / "data" / "config.json"));
  TuiAppState s = load_config_and_merge(cli);
  s.port = "70000";
  s.screen = TuiScreen::kConfirm;
  screen.keys({ch(U'y')});
  // After the refusal: back to the main menu, fix the port, confirm again.
  screen.keys({kEsc, KeyEvent::key(KeyCode::kDown), kEnter, kEnter});
  for (int i = 0; i < 5; ++i) screen.keys({KeyEvent::key(KeyCode::kBackspace)});
  screen.keys({ch(U'1'), kEnter, kEsc});
  for (int i = 0; i < 7; ++i) screen.keys({KeyEvent::key(KeyCode::kDown)});
  screen.keys({kEnter, ch(U'y')});
  auto r = run_menu(screen, std::move(s), probe);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->port, 1);

  // Frame 0 shows the load message once; frame 2, drawn after the refused
  // conversion, shows the reason.
  ASSERT_GE(screen.footers.size(), 3u);
  EXPECT_NE(screen.footers[0].find("已加载: "), std::string::npos) << screen.footers[0];
  // The load message shows on the first frame only.
  EXPECT_EQ(screen.footers[1].find("已加载: "), std::string::npos);
  EXPECT_NE(screen.footers[2].find("配置验证失败: 端口号无效: 70000"), std::string::npos) << screen.footers[2];
  // The refusal reason is also shown for one frame only.
  EXPECT_EQ(screen.footers[3].find("配置验证失败"), std::string::npos);
}

// The first frame draws and the second fails; the loop ends with an error whose cause is the
// screen's message.
TEST_F(Loop, DrawFailureEndsTheMenu) {
  screen.fail_on_frame = 1;
  screen.keys({KeyEvent::key(KeyCode::kDown)});
  auto r = run_menu(screen, state(), probe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "terminal draw failed");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"gone"});
}

// save_confirmed creates missing parent directories and writes config.json; when that fails it
// only logs a warning and returns nothing.
TEST(SaveConfirmed, WritesIntoTheEditedDataDirectoryOrWarns) {
  TempDir dir;
  // Captures morlith log lines at info level and above so the warning can be found.
  testing_support::LogCapture capture("morlith=info");
  Args a = settings_in(dir.path() / "new" / "data");
  a.port = 4567;
  save_confirmed(a);
  auto saved = Args::load_from_file(dir.path() / "new" / "data" / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->port, 4567);

  testing::write_file(dir.path() / "plain-file", "x");
  a.data_dir = dir.path() / "plain-file" / "data";
  save_confirmed(a);
  EXPECT_TRUE(capture.contains("WARN morlith::tui: 保存配置文件失败: ")) << ::testing::PrintToString(capture.lines());
}

}  // namespace
}  // namespace morlith::tui
