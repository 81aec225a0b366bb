// The menu's screens, and the round trip between settings and their texts.

#include "tui/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fixtures.hpp"

namespace morlith::tui {
namespace {

using testing::TempDir;
using testing::settings_in;
using testing::write_file;

// Row counts per screen; quick check and confirmation draw their own text and have no rows.
TEST(Screens, RowsPerScreenAndTheirKeys) {
  struct Case {
    TuiScreen screen;
    std::size_t rows;
  };
  const Case cases[] = {{TuiScreen::kMainMenu, 8},     {TuiScreen::kBasic, 6},
                        {TuiScreen::kUpstream, 4},     {TuiScreen::kVision, 4},
                        {TuiScreen::kTokenAnomaly, 4}, {TuiScreen::kToolSecurity, 9},
                        {TuiScreen::kQuickCheck, 0},   {TuiScreen::kConfirm, 0}};
  std::size_t setting_rows = 0;
  TuiAppState state;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.screen));
    const auto rows = fields_for_screen(c.screen);
    ASSERT_EQ(rows.size(), c.rows);
    for (const TuiField& row : rows) {
      // Main-menu rows open screens and hold no setting, so they are not counted.
      if (row.kind == TuiFieldKind::kMenu) continue;
      ++setting_rows;
      // Every setting row names a setting the state holds.
      EXPECT_TRUE(row.key == "chinese_thinking" || state.text_field(row.key) != nullptr) << row.key;
    }
  }
  // 6 + 4 + 4 + 4 + 9 = 27 setting rows over the five setting screens.
  EXPECT_EQ(setting_rows, 27u);

  const auto menu = fields_for_screen(TuiScreen::kMainMenu);
  // Row 0 opens the quick check, and row 7 the confirmation.
  EXPECT_EQ(menu[0].target, TuiScreen::kQuickCheck);
  EXPECT_EQ(menu[6].label, kSaveRowLabel);
  // The save row targets the main menu, so Enter on it stays there.
  EXPECT_EQ(menu[6].target, TuiScreen::kMainMenu);
  EXPECT_EQ(menu[7].target, TuiScreen::kConfirm);
  EXPECT_EQ(fields_for_screen(TuiScreen::kUpstream)[0].help,
            "Chat Completions API 地址 (默认: https://openrouter.ai/api/v1)");
  EXPECT_EQ(fields_for_screen(TuiScreen::kUpstream)[1].kind, TuiFieldKind::kSecret);
}

// Values from the settings file replace the defaults, and each one becomes the text the menu
// edits.
TEST(LoadConfig, SettingsFileLaidOverDefaultsAndTurnedIntoText) {
  TempDir dir;
  Args file = settings_in(dir.path());
  file.port = 5000;
  file.api_key = "sk-file";
  file.model_map = "{}";
  file.token_anomaly_spike_ratio = 2.5;
  file.chinese_thinking = true;
  file.cache_max_mb = 8;
  ASSERT_TRUE(file.save_to_file(dir.path() / "config.json"));

  Args cli = settings_in(dir.path());
  cli.upstream = "http://cli.example/v1";  // not a default: the command line wins
  const TuiAppState s = load_config_and_merge(cli);
  EXPECT_EQ(s.port, "5000");
  EXPECT_EQ(s.api_key, "sk-file");
  EXPECT_EQ(s.upstream, "http://cli.example/v1");
  // A model map of "{}" becomes an empty text, shown as (无) and turned back into "{}" by
  // into_args.
  EXPECT_EQ(s.model_map, "");
  EXPECT_EQ(get_field_value(s, "model_map"), "(无)");
  // 2.5 comes back as "2.5" through format_spike_ratio.
  EXPECT_EQ(s.token_anomaly_spike_ratio, "2.5");
  EXPECT_EQ(s.cache_max_mb, "8");
  EXPECT_TRUE(s.chinese_thinking);
  EXPECT_EQ(s.config_path, (dir.path() / "config.json").string());
  EXPECT_EQ(s.status_message, "已加载: " + s.config_path);
  EXPECT_EQ(s.screen, TuiScreen::kMainMenu);
  EXPECT_EQ(s.selected, 0u);

  // Converting the texts back gives the file's typed values.
  auto back = s.into_args();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->model_map, "{}");
  EXPECT_EQ(back->port, 5000);
  EXPECT_EQ(back->token_anomaly_spike_ratio, 2.5);
  EXPECT_EQ(back->cache_max_mb, 8u);
}

// Without a file the command line's values are kept and no load message is set.
TEST(LoadConfig, MissingFileKeepsTheCommandLineAndShowsNoStatus) {
  TempDir dir;
  Args cli = settings_in(dir.path());
  cli.port = 4500;
  const TuiAppState s = load_config_and_merge(cli);
  EXPECT_EQ(s.port, "4500");
  // The built-in ratio 5 reads "5", with no decimals.
  EXPECT_EQ(s.token_anomaly_spike_ratio, "5");
  EXPECT_EQ(s.upstream, kDefaultUpstream);
  EXPECT_FALSE(s.status_message);

  // Round trip of untouched built-in settings.
  auto back = s.into_args();
  ASSERT_TRUE(back);
  // Converting untouched built-in texts gives back exactly the settings they came from.
  EXPECT_EQ(*back, cli);
}

// --config points to another file, which sets both the path shown and the load message.
TEST(LoadConfig, ConfigOptionNamesAnotherFile) {
  TempDir dir;
  Args other = settings_in(dir.path() / "elsewhere");
  other.vision_model = "from-other";
  ASSERT_TRUE(other.save_to_file(dir.path() / "other.json"));
  Args cli = settings_in(dir.path());
  cli.config = (dir.path() / "other.json").string();
  const TuiAppState s = load_config_and_merge(cli);
  EXPECT_EQ(s.config_path, *cli.config);
  EXPECT_EQ(s.vision_model, "from-other");
  EXPECT_EQ(s.status_message, "已加载: " + *cli.config);
  auto back = s.into_args();
  ASSERT_TRUE(back);
  // The converted settings leave config, command and daemon unset even though the file was named
  // by --config.
  EXPECT_FALSE(back->config);
  EXPECT_FALSE(back->command);
  EXPECT_FALSE(back->daemon);
}

// Checks run in a fixed order and the first failure is reported: port before body size and prompt
// maximum before ratio. A blank model map, ideographic space included, becomes "{}", but one with
// text is kept untrimmed. "+8080" passes while " 8080" fails, its message showing the space after
// the colon's own. 65536 is above the port range, and 4294967296 (2^32) is too large for u32.
// "-inf" is a valid ratio, "1.5" is not a valid window, and free texts pass unchanged.
TEST(IntoArgs, ChecksInOrderAndReportsTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(TuiAppState&)> edit;
    std::string error;  // empty: converts
    std::function<void(const Args&)> check;
  };
  const Case cases[] = {
      {"blank model map", [](TuiAppState& s) { s.model_map = "  \u3000"; }, "",
       [](const Args& a) { EXPECT_EQ(a.model_map, "{}"); }},
      {"model map kept untrimmed", [](TuiAppState& s) { s.model_map = " {}"; }, "",
       [](const Args& a) { EXPECT_EQ(a.model_map, " {}"); }},
      {"leading plus", [](TuiAppState& s) { s.port = "+8080"; }, "",
       [](const Args& a) { EXPECT_EQ(a.port, 8080); }},
      {"port with a space", [](TuiAppState& s) { s.port = " 8080"; }, "端口号无效:  8080", nullptr},
      {"port too large", [](TuiAppState& s) { s.port = "65536"; }, "端口号无效: 65536", nullptr},
      {"empty port", [](TuiAppState& s) { s.port = ""; }, "端口号无效: ", nullptr},
      {"port before body", [](TuiAppState& s) { s.port = "x"; s.max_body_mb = "y"; }, "端口号无效: x", nullptr},
      {"body", [](TuiAppState& s) { s.max_body_mb = "-1"; }, "最大请求体大小无效", nullptr},
      {"cache budget", [](TuiAppState& s) { s.cache_max_mb = "64MB"; }, "缓存上限无效", nullptr},
      {"no cache", [](TuiAppState& s) { s.cache_max_mb = "0"; }, "",
       [](const Args& a) { EXPECT_EQ(a.cache_max_mb, 0u); }},
      {"prompt max over u32", [](TuiAppState& s) { s.token_anomaly_prompt_max = "4294967296"; },
       "Token 提示词最大值无效", nullptr},
      {"ratio", [](TuiAppState& s) { s.token_anomaly_spike_ratio = "abc"; }, "Token 飙升比率无效", nullptr},
      {"ratio whole", [](TuiAppState& s) { s.token_anomaly_spike_ratio = "5"; }, "",
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_spike_ratio, 5.0); }},
      {"ratio words", [](TuiAppState& s) { s.token_anomaly_spike_ratio = "-inf"; }, "",
       [](const Args& a) { EXPECT_TRUE(std::isinf(a.token_anomaly_spike_ratio)); }},
      {"ratio after prompt max",
       [](TuiAppState& s) { s.token_anomaly_spike_ratio = "abc"; s.token_anomaly_prompt_max = "z"; },
       "Token 提示词最大值无效", nullptr},
      {"window", [](TuiAppState& s) { s.token_anomaly_burn_window = "1.5"; }, "Token 燃烧窗口无效", nullptr},
      {"rate", [](TuiAppState& s) { s.token_anomaly_burn_rate = ""; }, "Token 燃烧速率无效", nullptr},
      {"computer timeout", [](TuiAppState& s) { s.computer_executor_timeout_secs = "30s"; },
       "computer executor 超时无效", nullptr},
      {"mcp timeout", [](TuiAppState& s) { s.mcp_executor_timeout_secs = "++1"; }, "MCP executor 超时无效",
       nullptr},
      {"texts pass unchanged",
       [](TuiAppState& s) {
         s.upstream = " not a url ";
         s.data_dir = "rel/data";
         s.computer_executor = "Nonsense";
         s.chinese_thinking = true;
       },
       "",
       [](const Args& a) {
         EXPECT_EQ(a.upstream, " not a url ");
         EXPECT_EQ(a.data_dir, std::filesystem::path("rel/data"));
         EXPECT_EQ(a.computer_executor, "Nonsense");
         EXPECT_TRUE(a.chinese_thinking);
       }},
  };
  TempDir dir;
  // Built once; each case edits its own copy, so no edit leaks into the next case.
  const TuiAppState base = load_config_and_merge(settings_in(dir.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiAppState s = base;
    c.edit(s);
    auto r = s.into_args();
    // An empty expected message means the conversion must succeed and the case's check then runs.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      c.check(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Placeholders appear only for some keys and only when the text is empty: " " stays as it is, an
// empty port stays empty, and an unknown key gives an empty text. The API key is returned
// unmasked; masking is done when drawing.
TEST(FieldValue, PlaceholdersOnlyForEmptyTexts) {
  TuiAppState s;
  s.config_path = "/x/config.json";
  s.port = "";
  s.vision_upstream = "";
  s.mcp_executor_config = "";
  s.allowed_mcp_servers = " ";
  s.api_key = "secret";
  struct Case {
    std::string_view key;
    std::string want;
  };
  const Case cases[] = {
      {"chinese_thinking", "否"},          {"model_map", "(无)"},
      {"allowed_mcp_servers", " "},         {"allowed_computer_displays", "(无)"},
      {"vision_upstream", "(未设置)"},      {"playwright_state_dir", "(未设置)"},
      {"browser_use_bridge_url", "(未设置)"}, {"browser_use_bridge_command", "(未设置)"},
      {"mcp_executor_config", "(未配置)"},  {"config_path", "/x/config.json"},
      {"port", ""},                         {"api_key", "secret"},
      {"no_such_key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(get_field_value(s, c.key), c.want);
  }
  s.chinese_thinking = true;
  EXPECT_EQ(get_field_value(s, "chinese_thinking"), "是");
}

// The ratio is written in the shortest plain decimal form, never with an exponent: 1e20 spelled
// out in full, 1.5e-7 as 0.00000015, and NaN as "NaN".
TEST(SpikeRatioText, ShortestPlainForm) {
  EXPECT_EQ(format_spike_ratio(5.0), "5");
  EXPECT_EQ(format_spike_ratio(0.1), "0.1");
  EXPECT_EQ(format_spike_ratio(1e20), "100000000000000000000");
  EXPECT_EQ(format_spike_ratio(1.5e-7), "0.00000015");
  EXPECT_EQ(format_spike_ratio(std::nan("")), "NaN");
}

}  // namespace
}  // namespace morlith::tui
