// File: tui/state.hpp
//
// The configuration menu's state: its eight screens and their rows, every
// setting held as the text the user edits, and the round trip between the
// settings record and those texts. Nothing is checked while editing; the
// texts become settings again only when saved or confirmed.
//
// Example:
//   TuiAppState state = load_config_and_merge(args);   // the settings file laid over
//   state.port = "5000";
//   Result<Args> back = state.into_args();              // fails with "端口号无效: ..." on a bad port
//   get_field_value(state, "model_map")                 -> "(无)" when empty
//
// A TuiAppState is owned by the menu's loop; one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/args.hpp"
#include "tui/text_editor.hpp"

namespace morlith::tui {

// The screens; the order is their number.
enum class TuiScreen : std::uint8_t {
  kMainMenu,
  kBasic,
  kUpstream,
  kVision,
  kTokenAnomaly,
  kToolSecurity,
  kQuickCheck,
  kConfirm,
};

// The kind of a row: decides what Enter does and how the value shows.
enum class TuiFieldKind : std::uint8_t { kMenu, kText, kSecret, kNumber, kBool, kJson, kList, kPath };

struct TuiField {
  std::string_view label;
  std::string_view key;   // the setting's name; empty for menu rows
  std::string_view help;  // one line of help
  TuiFieldKind kind;
  TuiScreen target = TuiScreen::kMainMenu;  // menu rows: the screen they open
};

// The label of the main menu's save row, which saves instead of switching.
inline constexpr std::string_view kSaveRowLabel = "保存当前配置";

// fields_for_screen()
//
// The rows of `screen` in order (the quick-check and confirm screens have
// none). The texts are constants of the program. Thread-safe.
[[nodiscard]] std::vector<TuiField> fields_for_screen(TuiScreen screen);

// The editor open on one setting.
struct Editing {
  std::string key;
  TextEditor editor;
};

struct TuiAppState {
  // The 26 text settings, by their keys.
  std::string port;
  std::string max_body_mb;
  std::string cache_max_mb;
  std::string data_dir;
  std::string prompts_dir;
  std::string upstream;
  std::string api_key;
  std::string client_api_key;
  std::string model_map;
  std::string vision_upstream;
  std::string vision_api_key;
  std::string vision_model;
  std::string vision_endpoint;
  std::string token_anomaly_prompt_max;
  std::string token_anomaly_spike_ratio;
  std::string token_anomaly_burn_window;
  std::string token_anomaly_burn_rate;
  std::string allowed_mcp_servers;
  std::string allowed_computer_displays;
  std::string computer_executor;
  std::string computer_executor_timeout_secs;
  std::string mcp_executor_config;
  std::string mcp_executor_timeout_secs;
  std::string playwright_state_dir;
  std::string browser_use_bridge_url;
  std::string browser_use_bridge_command;
  bool chinese_thinking = false;

  std::string config_path;  // the settings file the menu loaded from; shown only
  std::optional<Editing> editing;
  std::optional<std::string> status_message;  // shown by the next frame only
  std::size_t selected = 0;
  TuiScreen screen = TuiScreen::kMainMenu;
  bool confirmed = false;
  bool quit = false;

  // text_field()
  //
  // The text of the setting named `key`, or nullptr when `key` is not one
  // of the 26 text settings.
  [[nodiscard]] std::string* text_field(std::string_view key);
  [[nodiscard]] const std::string* text_field(std::string_view key) const;

  // into_args()
  //
  // The settings the texts stand for, checked in this order, the first
  // failure ending the conversion with its message: the model map (empty or
  // white space becomes "{}"), then the numbers "端口号无效: <text>",
  // "最大请求体大小无效", "缓存上限无效", "Token 提示词最大值无效", "Token 飙升比率无效",
  // "Token 燃烧窗口无效", "Token 燃烧速率无效", "computer executor 超时无效",
  // "MCP executor 超时无效". Numbers are read whole (an optional "+", digits,
  // in range; no white space). Other texts pass unchanged. The result has no
  // settings file, no subcommand and the background flag off.
  [[nodiscard]] Result<Args> into_args() const;
};

// load_config_and_merge()
//
// The menu's first state: the settings file (the `config` option, else
// "config.json" in the data directory) laid over `settings` with
// Args::merge_with_file, every setting turned into text (a "{}" model map
// into the empty text, the spike ratio in its shortest plain form, "5" for
// 5.0), the main menu with its first row highlighted and, when the
// settings file loads, the status "已加载: <path>". Never fails; reads files.
[[nodiscard]] TuiAppState load_config_and_merge(const Args& settings);

// get_field_value()
//
// The text a row shows for the setting `key`: "是"/"否" for the Chinese-
// thinking flag, "(无)", "(未设置)" or "(未配置)" for some settings when
// their text is empty, the loaded settings file's path for "config_path",
// the text itself for the other settings and "" for unknown keys.
[[nodiscard]] std::string get_field_value(const TuiAppState& state, std::string_view key);

// format_spike_ratio()
//
// A float in the shortest plain decimal form that reads back to it, with
// no fraction when it is whole: 5.0 -> "5", 0.25 -> "0.25", NaN -> "NaN".
[[nodiscard]] std::string format_spike_ratio(double v);

}  // namespace morlith::tui
