/*
 * Builds the rows of each menu screen and converts between the settings record and the state's
 * one-text-per-setting form. The 26 text settings are reached by key through a table of member
 * pointers. text_field searches that table, and get_field_value uses it to pick what a row shows.
 * load_config_and_merge turns merged settings into texts. into_args parses them back, with numbers
 * going through parse_setting_unsigned and parse_setting_f64, and stops at the first bad one.
 */
#include "tui/state.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "config/setting_numbers.hpp"
#include "json/number_text.hpp"

namespace morlith::tui {
namespace {

using K = TuiFieldKind;
using S = TuiScreen;

// Built on the first call and kept in a static, because TuiField holds a string_view that must
// stay valid after the rows are returned.
const std::string& upstream_help() {
  static const std::string text = fmt::format("Chat Completions API 地址 (默认: {})", kDefaultUpstream);
  return text;
}

// The save row targets the main menu itself, so only its label (kSaveRowLabel) tells it apart from
// a screen switch.
std::vector<TuiField> main_menu_rows() {
  return {
      {"快速检测", "", "检查当前配置是否有效、上游是否可达", K::kMenu, S::kQuickCheck},
      {"基础设置", "", "端口、数据目录、中文思考模式等", K::kMenu, S::kBasic},
      {"上游设置", "", "API 地址、密钥、模型映射", K::kMenu, S::kUpstream},
      {"视觉模型设置", "", "视觉模型上游、密钥、端点", K::kMenu, S::kVision},
      {"Token 异常检测", "", "Token 异常检测阈值配置", K::kMenu, S::kTokenAnomaly},
      {"工具安全策略", "", "MCP 服务器与计算机显示器白名单", K::kMenu, S::kToolSecurity},
      {kSaveRowLabel, "", "将当前设置保存到配置文件", K::kMenu, S::kMainMenu},
      {"确认并启动服务", "", "复查所有配置并启动服务", K::kMenu, S::kConfirm},
  };
}

// Each text setting and its member, by key.
struct TextMember {
  std::string_view key;
  // A pointer to member, applied with this->* so one table serves any TuiAppState.
  std::string TuiAppState::*member;
};

// Each key must match the key of a row in fields_for_screen. A key missing here makes text_field
// return nullptr, and its row shows "". chinese_thinking and config_path are not in the table;
// get_field_value handles them first.
constexpr std::array<TextMember, 26> kTextMembers{{
    {"port", &TuiAppState::port},
    {"max_body_mb", &TuiAppState::max_body_mb},
    {"cache_max_mb", &TuiAppState::cache_max_mb},
    {"data_dir", &TuiAppState::data_dir},
    {"prompts_dir", &TuiAppState::prompts_dir},
    {"upstream", &TuiAppState::upstream},
    {"api_key", &TuiAppState::api_key},
    {"client_api_key", &TuiAppState::client_api_key},
    {"model_map", &TuiAppState::model_map},
    {"vision_upstream", &TuiAppState::vision_upstream},
    {"vision_api_key", &TuiAppState::vision_api_key},
    {"vision_model", &TuiAppState::vision_model},
    {"vision_endpoint", &TuiAppState::vision_endpoint},
    {"token_anomaly_prompt_max", &TuiAppState::token_anomaly_prompt_max},
    {"token_anomaly_spike_ratio", &TuiAppState::token_anomaly_spike_ratio},
    {"token_anomaly_burn_window", &TuiAppState::token_anomaly_burn_window},
    {"token_anomaly_burn_rate", &TuiAppState::token_anomaly_burn_rate},
    {"allowed_mcp_servers", &TuiAppState::allowed_mcp_servers},
    {"allowed_computer_displays", &TuiAppState::allowed_computer_displays},
    {"computer_executor", &TuiAppState::computer_executor},
    {"computer_executor_timeout_secs", &TuiAppState::computer_executor_timeout_secs},
    {"mcp_executor_config", &TuiAppState::mcp_executor_config},
    {"mcp_executor_timeout_secs", &TuiAppState::mcp_executor_timeout_secs},
    {"playwright_state_dir", &TuiAppState::playwright_state_dir},
    {"browser_use_bridge_url", &TuiAppState::browser_use_bridge_url},
    {"browser_use_bridge_command", &TuiAppState::browser_use_bridge_command},
}};

// Blank means nothing is left after trimming Unicode white space, e.g. "" or "  ".
bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// Reads `text` into the unsigned setting `out`; false when it does not fit.
template <class T>
bool read_into(std::string_view text, T& out) {
  // `out` keeps its old value on failure; callers stop at the first false.
  const auto v = parse_setting_unsigned<T>(text);
  if (v) out = *v;
  return v.has_value();
}

}  // namespace

// Every row's texts are literals or the static upstream help, so the views in the returned vector
// stay valid.
std::vector<TuiField> fields_for_screen(TuiScreen screen) {
  switch (screen) {
    case S::kMainMenu:
      return main_menu_rows();
    case S::kBasic:
      return {
          {"服务端口", "port", "本地监听端口 (默认: 4444)", K::kNumber},
          {"最大请求体(MB)", "max_body_mb", "最大请求体大小/兆字节 (默认: 100)", K::kNumber},
          {"数据目录", "data_dir", "本地文件与数据存储目录 (默认: .morlith)", K::kPath},
          {"提示词目录", "prompts_dir", "提示词模板加载目录 (默认: prompts)", K::kPath},
          {"中文思考模式", "chinese_thinking", "开启后系统提示词将注入中文思考指令", K::kBool},
          {"缓存上限(MiB)", "cache_max_mb", "请求缓存内存上限/MiB，0 关闭缓存 (默认: 64)",
           K::kNumber},
      };
    case S::kUpstream:
      return {
          {"上游 API 地址", "upstream", upstream_help(), K::kText},
          {"API 密钥", "api_key", "上游 API 访问密钥", K::kSecret},
          {"客户端认证密钥", "client_api_key", "本地调用方所需的 Bearer token，为空则不验证",
           K::kSecret},
          {"模型映射(JSON)", "model_map", R"(例: {"zorov-model": "deepseek-model"})", K::kJson},
      };
    case S::kVision:
      return {
          {"视觉上游地址", "vision_upstream", "视觉/截图处理 API 地址，为空则不启用视觉路由",
           K::kText},
          {"视觉 API 密钥", "vision_api_key", "视觉 API 访问密钥", K::kSecret},
          {"视觉模型名称", "vision_model", "视觉模型名 (默认: MiniMax-M1)", K::kText},
          {"视觉接口路径", "vision_endpoint", "视觉接口端点路径 (默认: v1/coding_plan/vlm)",
           K::kText},
      };
    case S::kTokenAnomaly:
      return {
          {"提示词 Token 上限", "token_anomaly_prompt_max",
           "单次请求提示词最大 Token 数，0 禁用 (默认: 200000)", K::kNumber},
          {"飙升比率阈值", "token_anomaly_spike_ratio", "相对滑动平均的飙升比率，0 禁用 (默认: 5.0)",
           K::kNumber},
          {"燃烧速率窗口(秒)", "token_anomaly_burn_window", "燃烧速率统计窗口/秒 (默认: 120)",
           K::kNumber},
          {"燃烧速率阈值(tok/分钟)", "token_anomaly_burn_rate",
           "燃烧速率告警阈值 token/分钟，0 禁用 (默认: 500000)", K::kNumber},
      };
    case S::kToolSecurity:
      return {
          {"MCP 服务器白名单", "allowed_mcp_servers",
           "允许的 MCP server_label/server_url/name，逗号分隔，为空不限制", K::kList},
          {"计算机显示器白名单", "allowed_computer_displays",
           "允许的 computer_use 显示器/环境，逗号分隔，为空不限制", K::kList},
          {"computer 执行器", "computer_executor", "disabled/playwright/browser-use，默认 disabled",
           K::kText},
          {"computer 超时(秒)", "computer_executor_timeout_secs", "computer_use 单步执行超时，默认 30 秒",
           K::kNumber},
          {"MCP 执行器配置", "mcp_executor_config", "MCP server JSON 对象/数组，或 JSON 文件路径",
           K::kJson},
          {"MCP 超时(秒)", "mcp_executor_timeout_secs", "MCP 单次工具调用超时，默认 30 秒",
           K::kNumber},
          {"Playwright 状态目录", "playwright_state_dir",
           "Playwright 浏览器状态持久化目录（可选）；设置后按 display 复用 cookies/localStorage 和上次 URL",
           K::kText},
          {"browser-use Bridge URL", "browser_use_bridge_url",
           "browser-use 后端 HTTP bridge 地址；与 Bridge 命令二选一", K::kText},
          {"browser-use Bridge 命令", "browser_use_bridge_command",
           "browser-use 后端命令 bridge；与 Bridge URL 二选一", K::kText},
      };
    case S::kQuickCheck:
    case S::kConfirm:
      return {};
  }
  // Reached only when `screen` holds a value outside the enumerators; it yields no rows.
  return {};
}

std::string* TuiAppState::text_field(std::string_view key) {
  for (const TextMember& m : kTextMembers) {
    // A linear search over the table; the keys are distinct, so the first match is the only one.
    if (m.key == key) return &(this->*m.member);
  }
  return nullptr;
}

const std::string* TuiAppState::text_field(std::string_view key) const {
  // Shares the non-const search and returns its pointer as const.
  return const_cast<TuiAppState*>(this)->text_field(key);
}

std::string format_spike_ratio(double v) {
  std::string out;
  json::append_plain_f64(out, v);
  // Drops a trailing ".0", so a whole ratio shows without a fraction: "5.0" becomes "5", while
  // "0.25" is untouched.
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

TuiAppState load_config_and_merge(const Args& settings) {
  const Args merged = settings.merge_with_file();
  // The explicit config option wins when set and nonempty; otherwise the default path for the
  // merged data directory is used. This path only labels the file and feeds the load check below.
  const std::filesystem::path path = merged.config && !merged.config->empty()
                                         ? std::filesystem::path(*merged.config)
                                         : Args::default_config_path(merged.data_dir);
  TuiAppState s;
  s.port = std::to_string(merged.port);
  s.max_body_mb = std::to_string(merged.max_body_mb);
  s.cache_max_mb = std::to_string(merged.cache_max_mb);
  s.data_dir = merged.data_dir.native();
  s.prompts_dir = merged.prompts_dir.native();
  s.upstream = merged.upstream;
  s.api_key = merged.api_key;
  s.client_api_key = merged.client_api_key;
  // A "{}" map becomes empty text, so its row shows "(无)". into_args turns blank back into "{}",
  // so the round trip keeps it.
  s.model_map = merged.model_map == "{}" ? std::string() : merged.model_map;
  s.vision_upstream = merged.vision_upstream;
  s.vision_api_key = merged.vision_api_key;
  s.vision_model = merged.vision_model;
  s.vision_endpoint = merged.vision_endpoint;
  s.token_anomaly_prompt_max = std::to_string(merged.token_anomaly_prompt_max);
  s.token_anomaly_spike_ratio = format_spike_ratio(merged.token_anomaly_spike_ratio);
  s.token_anomaly_burn_window = std::to_string(merged.token_anomaly_burn_window);
  s.token_anomaly_burn_rate = std::to_string(merged.token_anomaly_burn_rate);
  s.allowed_mcp_servers = merged.allowed_mcp_servers;
  s.allowed_computer_displays = merged.allowed_computer_displays;
  s.computer_executor = merged.computer_executor;
  s.computer_executor_timeout_secs = std::to_string(merged.computer_executor_timeout_secs);
  s.mcp_executor_config = merged.mcp_executor_config;
  s.mcp_executor_timeout_secs = std::to_string(merged.mcp_executor_timeout_secs);
  s.playwright_state_dir = merged.playwright_state_dir;
  s.browser_use_bridge_url = merged.browser_use_bridge_url;
  s.browser_use_bridge_command = merged.browser_use_bridge_command;
  s.chinese_thinking = merged.chinese_thinking;
  s.config_path = path.native();
  // The load result only decides whether the status line names the file. Its contents are not used
  // here, and a failed load leaves no status.
  if (Args::load_from_file(path)) s.status_message = "已加载: " + s.config_path;
  return s;
}

Result<Args> TuiAppState::into_args() const {
  // `a` starts default-constructed, so any Args field not assigned below takes its default, not
  // the value the menu started from.
  Args a;
  a.model_map = is_blank(model_map) ? std::string("{}") : model_map;

  // The first failure wins: with both port and cache bad, only the port is reported. Only this
  // message quotes the text, e.g. port "abc" fails as "端口号无效: abc".
  if (!read_into(port, a.port)) return fail("端口号无效: " + port);
  if (!read_into(max_body_mb, a.max_body_mb)) return fail("最大请求体大小无效");
  if (!read_into(cache_max_mb, a.cache_max_mb)) return fail("缓存上限无效");
  if (!read_into(token_anomaly_prompt_max, a.token_anomaly_prompt_max)) {
    return fail("Token 提示词最大值无效");
  }
  // The spike ratio is the only float setting; parse_setting_f64 decides which forms it accepts.
  const auto ratio = parse_setting_f64(token_anomaly_spike_ratio);
  if (!ratio) return fail("Token 飙升比率无效");
  a.token_anomaly_spike_ratio = *ratio;
  if (!read_into(token_anomaly_burn_window, a.token_anomaly_burn_window)) {
    return fail("Token 燃烧窗口无效");
  }
  if (!read_into(token_anomaly_burn_rate, a.token_anomaly_burn_rate)) return fail("Token 燃烧速率无效");
  if (!read_into(computer_executor_timeout_secs, a.computer_executor_timeout_secs)) {
    return fail("computer executor 超时无效");
  }
  if (!read_into(mcp_executor_timeout_secs, a.mcp_executor_timeout_secs)) {
    return fail("MCP executor 超时无效");
  }

  // These texts are copied without checks, so an unknown computer_executor name passes here.
  a.upstream = upstream;
  a.api_key = api_key;
  a.client_api_key = client_api_key;
  a.vision_upstream = vision_upstream;
  a.vision_api_key = vision_api_key;
  a.vision_model = vision_model;
  a.vision_endpoint = vision_endpoint;
  a.allowed_mcp_servers = allowed_mcp_servers;
  a.allowed_computer_displays = allowed_computer_displays;
  a.computer_executor = computer_executor;
  a.mcp_executor_config = mcp_executor_config;
  a.playwright_state_dir = playwright_state_dir;
  a.browser_use_bridge_url = browser_use_bridge_url;
  a.browser_use_bridge_command = browser_use_bridge_command;
  a.data_dir = std::filesystem::path(data_dir);
  a.prompts_dir = std::filesystem::path(prompts_dir);
  a.chinese_thinking = chinese_thinking;
  a.config.reset();
  a.command.reset();
  a.daemon = false;
  return a;
}

std::string get_field_value(const TuiAppState& state, std::string_view key) {
  // Handled before the table lookup, because neither key is one of the text settings.
  if (key == "chinese_thinking") return state.chinese_thinking ? "是" : "否";
  if (key == "config_path") return state.config_path;
  const std::string* text = state.text_field(key);
  if (text == nullptr) return {};
  // Placeholders apply only to empty text. Empty settings not listed below show "".
  if (!text->empty()) return *text;
  if (key == "model_map" || key == "allowed_mcp_servers" || key == "allowed_computer_displays") {
    return "(无)";
  }
  if (key == "vision_upstream" || key == "playwright_state_dir" || key == "browser_use_bridge_url" ||
      key == "browser_use_bridge_command") {
    return "(未设置)";
  }
  if (key == "mcp_executor_config") return "(未配置)";
  return {};
}

}  // namespace morlith::tui
