// Drawing the menu into the cell buffer: columns by display width, masked
// secrets, the status line, the editor popup and the two text screens.

#include "tui/render.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tui/text_width.hpp"

namespace morlith::tui {
namespace {

using testing::TempDir;
using testing::settings_in;

// display_width counts terminal columns: CJK, fullwidth and emoji characters take two, combining
// marks none. pad_display_width adds spaces up to six columns and never cuts, so the 14-column
// label comes back unchanged, and "端口" (4 columns) gets two spaces.
TEST(DisplayWidth, CountsColumnsAndPadsWithoutCutting) {
  struct Case {
    std::string_view text;
    std::size_t width;
    std::string padded_to_6;
  };
  const Case cases[] = {
      {"", 0, "      "},
      {"abc", 3, "abc   "},
      {"端口", 4, "端口  "},
      {"最大请求体(MB)", 14, "最大请求体(MB)"},
      {"e\u0301", 1, "e\u0301     "},  // a combining accent takes no column
      {"💡", 2, "💡    "},
      {"ｗ", 2, "ｗ    "},  // fullwidth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.width);
    EXPECT_EQ(pad_display_width(c.text, 6), c.padded_to_6);
  }
}

// Same starting state as the key tests; the Playwright probe is handed to render and always
// reports true here.
class Render : public ::testing::Test {
 protected:
  TempDir dir;
  TuiAppState s = load_config_and_merge(settings_in(dir.path() / "data"));
  PlaywrightProbe probe = [] { return true; };

  // Renders the state into a new buffer of the given size, 80×30 by default.
  Buffer draw(std::uint16_t width = 80, std::uint16_t height = 30) {
    Buffer frame(Rect{0, 0, width, height});
    render(frame, s, probe);
    return frame;
  }
  // The first row whose text contains `needle`, or -1.
  static int find_row(const Buffer& b, std::string_view needle) {
    for (std::uint16_t y = 0; y < b.area().height; ++y) {
      if (b.row_text(y).find(needle) != std::string::npos) return y;
    }
    return -1;
  }
  // The column where `needle` starts on row `y` (counting display columns).
  static int find_col(const Buffer& b, std::uint16_t y, std::string_view needle) {
    const std::string text = b.row_text(y);
    const auto at = text.find(needle);
    if (at == std::string::npos) return -1;
    // row_text is UTF-8, so the byte offset from find is turned into columns by measuring the
    // prefix; for example "端口" takes 6 bytes but 4 columns.
    return static_cast<int>(display_width(text.substr(0, at)));
  }
};

TEST_F(Render, HeaderFooterAndMainMenu) {
  // The load message is cleared because a status message takes the footer's place.
  s.status_message.reset();
  const Buffer b = draw();
  // The header on row 0 names the file the settings came from; its cell at column 1 is bold black
  // on cyan.
  EXPECT_NE(b.row_text(0).find(" morlith   中文参数配置    配置: " + s.config_path), std::string::npos)
      << b.row_text(0);
  EXPECT_EQ(b.at(1, 0).bg, kCyan);
  EXPECT_EQ(b.at(1, 0).fg, kBlack);
  EXPECT_TRUE(b.at(1, 0).bold);
  const int footer = find_row(b, "↑↓ 导航  Enter 选择  q/Esc 退出     主菜单");
  // In a 30-row frame the footer hints sit on row 28.
  EXPECT_EQ(footer, 28);
  const int first = find_row(b, "▸ 快速检测");
  ASSERT_GT(first, 0);
  const int arrow = find_col(b, static_cast<std::uint16_t>(first), "→");
  // Labels are padded to the widest ("Token 异常检测", 14 columns) plus two.
  EXPECT_EQ(arrow, find_col(b, static_cast<std::uint16_t>(first), "快速检测") + 16);
  EXPECT_EQ(b.at(static_cast<std::uint16_t>(arrow), static_cast<std::uint16_t>(first)).fg, kCyan);
  // Only the selected row gets the dark highlight background; the row below keeps the default
  // colour.
  EXPECT_EQ(b.at(5, static_cast<std::uint16_t>(first)).bg, Color::rgb(50, 50, 60));
  EXPECT_EQ(b.at(5, static_cast<std::uint16_t>(first + 1)).bg, kDefaultColor);
  // The selected row's help text is drawn below the list.
  EXPECT_GT(find_row(b, "💡 检查当前配置是否有效、上游是否可达"), first);
}

TEST_F(Render, CjkLabelsLineUpByDisplayWidth) {
  s.screen = TuiScreen::kBasic;
  const Buffer b = draw();
  const int port_row = find_row(b, "服务端口");
  ASSERT_GE(port_row, 0);
  // "服务端口" takes 8 columns; the widest label takes 14, so 8 spaces follow.
  EXPECT_NE(b.row_text(static_cast<std::uint16_t>(port_row)).find("服务端口        4444"), std::string::npos);
  const int body_row = find_row(b, "最大请求体(MB)");
  // Both values start at the same column, though the labels differ in bytes and in columns.
  EXPECT_EQ(find_col(b, static_cast<std::uint16_t>(body_row), "100"),
            find_col(b, static_cast<std::uint16_t>(port_row), "4444"));
  // The switch reads 否 while it is off.
  EXPECT_GE(find_row(b, "中文思考模式    否"), 0);
}

// The API key shows as a fixed mask of eight asterisks whatever its length; the two finds prove
// exactly eight and that no part of the value shows.
TEST_F(Render, SecretsAreMaskedWhateverTheirLength) {
  s.screen = TuiScreen::kUpstream;
  s.api_key = "sk-a-rather-long-secret-value";
  const Buffer b = draw();
  const int key_row = find_row(b, "API 密钥");
  const std::string row = b.row_text(static_cast<std::uint16_t>(key_row));
  EXPECT_NE(row.find("********"), std::string::npos) << row;
  EXPECT_EQ(row.find("*********"), std::string::npos) << row;
  EXPECT_EQ(row.find("sk-"), std::string::npos);
  // The client key row, with its built-in value, shows no mask at all.
  const std::string client = b.row_text(static_cast<std::uint16_t>(find_row(b, "客户端认证密钥")));
  EXPECT_EQ(client.find('*'), std::string::npos) << client;
}

// For this frame the status message fills the footer row and the screen hints are not drawn.
TEST_F(Render, StatusLineReplacesTheHintsForItsFrame) {
  s.status_message = "配置已保存到: /x";
  Buffer b = draw();
  const std::string footer = b.row_text(28);
  EXPECT_NE(footer.find("配置已保存到: /x"), std::string::npos);
  EXPECT_EQ(footer.find("主菜单"), std::string::npos);
}

// In a 30×14 frame, selecting the last of nine rows scrolls the list so the first row drops out of
// view, and no row is wider than 30 columns.
TEST_F(Render, NarrowTerminalCutsRows) {
  s.screen = TuiScreen::kToolSecurity;
  s.selected = 8;  // the last row scrolls into view
  const Buffer b = draw(30, 14);
  EXPECT_GE(find_row(b, "▸ browser-use"), 0);
  EXPECT_EQ(find_row(b, "MCP 服务器白名单"), -1);  // scrolled out of view
  for (std::uint16_t y = 0; y < 14; ++y) EXPECT_LE(display_width(b.row_text(y)), 30u);
}

TEST_F(Render, EditorPopupInTheMiddleWithMaskedSecret) {
  s.screen = TuiScreen::kUpstream;
  s.selected = 1;
  s.editing = Editing{"api_key", TextEditor("abc")};
  const Buffer b = draw(80, 25);
  // The middle 20 % of 25 rows starts at row 10 and takes 5; the middle 60 %
  // of 80 columns starts at column 16 and takes 48.
  EXPECT_EQ(b.at(16, 10).symbol, "┌");
  // The bottom-right corner lies at column 63 (16 + 48 − 1) and row 14 (10 + 5 − 1).
  EXPECT_EQ(b.at(63, 14).symbol, "┘");
  EXPECT_EQ(b.at(16, 10).fg, kCyan);
  EXPECT_NE(b.row_text(10).find("┌ API 密钥 "), std::string::npos) << b.row_text(10);
  // Inside the popup a secret is masked with one asterisk per character, so "abc" becomes "***",
  // unlike the fixed eight in the list.
  EXPECT_NE(b.row_text(11).find("│***"), std::string::npos) << b.row_text(11);
  EXPECT_EQ(b.row_text(11).find("abc"), std::string::npos);
  EXPECT_EQ(b.at(17, 11).bg, Color::rgb(30, 30, 40));
  // Border at column 16, text at 17 to 19, so the reversed cursor cell is column 20.
  EXPECT_TRUE(b.at(20, 11).reversed);  // the cursor after the text
  EXPECT_NE(b.row_text(13).find("Enter 确认  Esc 取消  Ctrl+U 清空行"), std::string::npos);
  // Row 23 is the footer of a 25-row frame and shows the editor hints while editing.
  EXPECT_NE(b.row_text(23).find("Enter 确认  Esc 取消     编辑中..."), std::string::npos) << b.row_text(23);

  // A key with no row on the screen gets the generic title 编辑 and its text unmasked.
  s.editing = Editing{"not_on_screen", TextEditor("plain")};
  const Buffer other = draw(80, 25);
  EXPECT_NE(other.row_text(10).find("┌ 编辑 "), std::string::npos);
  EXPECT_NE(other.row_text(11).find("plain"), std::string::npos);
}

// A key, existing directories and a model map are set so that all 13 checks pass.
TEST_F(Render, QuickCheckReportAndVerdict) {
  s.screen = TuiScreen::kQuickCheck;
  s.api_key = "k";
  s.data_dir = dir.path().string();
  s.prompts_dir = dir.path().string();
  s.model_map = "{}";
  Buffer b = draw(100, 45);
  EXPECT_GE(find_row(b, "════════ 配置检测报告 ════════"), 0);
  const int sign = find_row(b, " ✓ 上游 API 地址");
  ASSERT_GE(sign, 0);
  EXPECT_EQ(b.at(static_cast<std::uint16_t>(find_col(b, static_cast<std::uint16_t>(sign), "✓")),
                 static_cast<std::uint16_t>(sign))
                .fg,
            kGreen);
  // Each item's detail line below it is indented by four spaces; here it is the default upstream.
  EXPECT_NE(b.row_text(static_cast<std::uint16_t>(sign + 1)).find("    " + std::string(kDefaultUpstream)),
            std::string::npos);
  EXPECT_GE(find_row(b, "检测结果: 13 项全部通过 — 配置正常"), 0);
  EXPECT_GE(find_row(b, "  按 Esc 返回主菜单"), 0);

  // Clearing the key and using port 80 turns two checks, giving one warning and one failure, and
  // the verdict line turns red.
  s.api_key = "";
  s.port = "80";
  b = draw(100, 45);
  const int verdict = find_row(b, "检测结果: 11 通过, 1 警告, 1 失败 — 服务可能无法正常启动");
  ASSERT_GE(verdict, 0);
  EXPECT_EQ(b.at(1, static_cast<std::uint16_t>(verdict)).fg, kRed);
}

// A 40-column frame is too narrow for the upstream detail line, so it wraps.
TEST_F(Render, LongReportLinesWrapAndTrimContinuations) {
  s.screen = TuiScreen::kQuickCheck;
  s.upstream = "https://example.com/" + std::string(40, 'a') + " tail";
  const Buffer b = draw(40, 60);
  const int first = find_row(b, "    https://example.com/");
  ASSERT_GE(first, 0);
  // The continuation starts at the block's edge, without the indentation.
  EXPECT_EQ(b.row_text(static_cast<std::uint16_t>(first + 1)).substr(0, 6), "│aaa");
}

// The summary shows texts as typed, even an invalid port.
TEST_F(Render, ConfirmSummary) {
  s.screen = TuiScreen::kConfirm;
  s.port = "12x";  // shown as typed
  s.vision_api_key = "v";
  s.browser_use_bridge_command = "bridge.sh";
  const Buffer b = draw(100, 45);
  EXPECT_GE(find_row(b, "┌确认并启动"), 0);
  // Row 3, column 0 is the summary's border, drawn in yellow.
  EXPECT_EQ(b.at(0, 3).fg, kYellow);
  EXPECT_GE(find_row(b, "══════════ 配置摘要 ══════════"), 0);
  // Labels are filled to 12 characters, CJK ones too.
  EXPECT_GE(find_row(b, "│  端口" + std::string(10, ' ') + "  12x"), 0);
  // Counting characters, not columns: 最大请求体 is five characters plus seven spaces, and "API 密钥" six
  // plus six, so CJK labels are wider on screen.
  EXPECT_GE(find_row(b, "  最大请求体" + std::string(7, ' ') + "  100 MB"), 0);
  EXPECT_GE(find_row(b, "  请求缓存" + std::string(8, ' ') + "  64 MiB"), 0);
  EXPECT_GE(find_row(b, "  computer 执行器  disabled"), 0);
  // An empty optional text reads (未设置).
  EXPECT_GE(find_row(b, "  Playwright 状态目录  (未设置)"), 0);
  // A set vision key shows as eight asterisks, while the empty API key reads (未设置).
  EXPECT_GE(find_row(b, "  视觉密钥" + std::string(8, ' ') + "  ********"), 0);
  EXPECT_GE(find_row(b, "  API 密钥" + std::string(6, ' ') + "  (未设置)"), 0);
  // The bridge command is shown after a "Cmd: " prefix.
  EXPECT_GE(find_row(b, "  browser-use Bridge  Cmd: bridge.sh"), 0);
  // The burn window shows its built-in 120 seconds.
  EXPECT_GE(find_row(b, "  燃烧窗口" + std::string(8, ' ') + "  120 秒"), 0);
  EXPECT_GE(find_row(b, "  [Y] 确认并启动服务    [N/Esc] 返回主菜单"), 0);
  EXPECT_GE(find_row(b, "Y 确认启动  N/Esc 返回     配置摘要"), 0);
}

// The cache budget reads in MiB, as the command line and the README give
// it, and a budget of 0 reads as no cache at all.
TEST_F(Render, CacheBudgetInMiBOrOff) {
  s.screen = TuiScreen::kBasic;
  // The basic screen labels the budget in MiB and shows the built-in 64.
  EXPECT_GE(find_row(draw(), "缓存上限(MiB)   64"), 0);

  s.screen = TuiScreen::kConfirm;
  struct Case {
    const char* typed;
    std::string_view shown;
  };
  // "0" and "00" both mean zero and read 关闭; "1x" is not a number and is shown as typed with the
  // unit.
  const Case cases[] = {{"64", "64 MiB"}, {"0", "关闭"}, {"00", "关闭"}, {"1x", "1x MiB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    s.cache_max_mb = c.typed;
    // The trailing space in the needle keeps the shown text from matching a longer one that starts
    // the same way.
    EXPECT_GE(find_row(draw(100, 45), "  请求缓存" + std::string(8, ' ') + "  " + std::string(c.shown) + " "), 0);
  }
}

}  // namespace
}  // namespace morlith::tui
