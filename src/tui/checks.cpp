/*
 * Judges the menu's current setting texts in thirteen checks. Each check turns part of a
 * TuiAppState into a CheckResult with a name, a message, and a pass, warning or failure.
 * run_health_checks calls them in a fixed order and returns the list, and nothing is stored
 * between calls. The directory, MCP and file-search checks read the file system. The Playwright
 * probe is called only when the computer executor is set to playwright.
 */
#include "tui/checks.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "config/setting_numbers.hpp"
#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace morlith::tui {
namespace {

using Status = CheckStatus;
namespace fs = std::filesystem;

CheckResult upstream_check(const TuiAppState& s) {
  const std::string name = "上游 API 地址";
  // Only https passes. Plain http is a warning, and any other start, such as a missing scheme,
  // fails.
  if (s.upstream.empty()) return {name, "未设置上游地址，服务无法启动", Status::kFail};
  if (s.upstream.starts_with("https://")) return {name, s.upstream, Status::kOk};
  if (s.upstream.starts_with("http://")) return {name, s.upstream, Status::kWarn};
  return {name, s.upstream, Status::kFail};
}

CheckResult port_check(const TuiAppState& s) {
  const std::string name = "服务端口";
  const auto port = parse_setting_unsigned<std::uint16_t>(s.port);
  if (!port) return {name, fmt::format("无效端口号: {}", s.port), Status::kFail};
  // Ports below 1024 still parse and are shown, but they get a warning.
  if (*port >= 1024) return {name, fmt::format("端口 {} 正常", *port), Status::kOk};
  return {name, fmt::format("端口 {} 需要 root 权限", *port), Status::kWarn};
}

CheckResult directory_check(std::string name, const std::string& text, Status missing,
                            std::string_view missing_text, Status not_dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(text), ec);
  // An error from status() is treated the same as a path that does not exist, and both report the
  // caller's `missing` severity.
  if (ec || !fs::exists(st)) return {std::move(name), fmt::format("{} {}", text, missing_text), missing};
  if (fs::is_directory(st)) return {std::move(name), fmt::format("{} (已存在)", text), Status::kOk};
  return {std::move(name), fmt::format("{} 不是目录", text), not_dir};
}

CheckResult model_map_check(const TuiAppState& s) {
  const std::string name = "模型映射 (JSON)";
  // Whitespace-only text counts as unset. Any valid JSON passes; its shape is not checked here.
  if (trim_unicode_whitespace(s.model_map).empty()) return {name, "未设置模型映射", Status::kWarn};
  auto parsed = json::parse(s.model_map);
  if (!parsed) return {name, "JSON 解析错误: " + parsed.error().to_string(), Status::kFail};
  return {name, "JSON 格式正确", Status::kOk};
}

CheckResult token_anomaly_check(const TuiAppState& s) {
  const std::string name = "Token 异常检测参数";
  const auto prompt_max = parse_setting_unsigned<std::uint32_t>(s.token_anomaly_prompt_max);
  const auto spike = parse_setting_f64(s.token_anomaly_spike_ratio);
  const auto window = parse_setting_unsigned<std::uint64_t>(s.token_anomaly_burn_window);
  const auto rate = parse_setting_unsigned<std::uint32_t>(s.token_anomaly_burn_rate);
  // All four numbers must parse; one bad text fails the whole check.
  if (!prompt_max || !spike || !window || !rate) return {name, "参数值格式错误", Status::kFail};
  // A prompt_max of 0 turns detection off, and that is reported as a pass without showing the
  // other numbers.
  if (*prompt_max == 0) return {name, "检测已关闭 (prompt_max=0)", Status::kOk};
  return {name,
          fmt::format("prompt_max={} spike={}x burn_window={}s burn_rate={}/min", *prompt_max,
                      format_spike_ratio(*spike), *window, *rate),
          Status::kOk};
}

CheckResult vision_check(const TuiAppState& s) {
  const std::string name = "视觉模型";
  if (s.vision_upstream.empty()) return {name, "未启用 (vision_upstream 为空)", Status::kOk};
  // An enabled vision model is only warned about, never failed: a missing key or a non-https
  // upstream lowers it to a warning.
  const bool sound = !s.vision_api_key.empty() && s.vision_upstream.starts_with("https://");
  return {name,
          fmt::format("已启用: {} ({}/{})", s.vision_model, s.vision_upstream, s.vision_endpoint),
          sound ? Status::kOk : Status::kWarn};
}

CheckResult computer_executor_check(const TuiAppState& s, const PlaywrightProbe& probe) {
  const std::string name = "Computer Executor";
  // The backend name is trimmed and lower-cased, so " Playwright " matches "playwright".
  const std::string backend = to_ascii_lower(trim_unicode_whitespace(s.computer_executor));
  if (backend.empty() || backend == "disabled") return {name, "未启用（disabled）", Status::kOk};
  if (backend == "playwright") {
    // An empty probe counts as failure. Only this branch runs the probe, so other backends never
    // start it.
    if (probe && probe()) return {name, "已启用: playwright (Playwright 检测通过)", Status::kOk};
    return {name, "已启用: playwright (⚠ Playwright 不可用 — 请确认 npm install playwright)",
            Status::kFail};
  }
  if (backend == "browser-use" || backend == "browser_use" || backend == "browseruse") {
    const bool url = !trim_unicode_whitespace(s.browser_use_bridge_url).empty();
    const bool command = !trim_unicode_whitespace(s.browser_use_bridge_command).empty();
    if (!url && !command) {
      return {name, "已启用: browser-use (⚠ 未配置 bridge URL 或命令 — 操作将返回失败)", Status::kWarn};
    }
    // Names which of the two bridge settings are present, with both listed first.
    const char* which = url && command ? "URL + 命令 " : url ? "URL " : "命令 ";
    return {name, fmt::format("已启用: browser-use ({}配置)", which), Status::kOk};
  }
  return {name, fmt::format("未知后端: {} — 支持 playwright / browser-use", backend), Status::kFail};
}

bool has_command(const json::Value& v) {
  const std::string* command = json::string_member(v, "command");
  return command != nullptr && !command->empty();
}

CheckResult mcp_executor_check(const TuiAppState& s) {
  const std::string name = "MCP Executor";
  const std::string_view text = trim_unicode_whitespace(s.mcp_executor_config);
  if (text.empty()) return {name, "未配置（无 MCP server）", Status::kOk};
  auto parsed = json::parse(text);
  if (!parsed) {
    std::error_code ec;
    // Text that is not JSON may be a path: a name ending in .json that exists passes without its
    // content being read. Any other parse failure reports the parser's error.
    if (text.ends_with(".json") && fs::exists(fs::path(std::string(text)), ec)) {
      return {name, fmt::format("从文件加载: {}", text), Status::kOk};
    }
    return {name, "配置解析失败: " + parsed.error().to_string(), Status::kFail};
  }
  const json::Value& v = *parsed;
  if (v.is_array()) {
    std::size_t valid = 0;
    for (const json::Value& e : v) valid += has_command(e) ? 1 : 0;
    // An empty array has no invalid entries and passes as "0 个 server 已配置". Example: three entries
    // with one lacking command give "3 个 server (2 有效，1 缺少 command 字段)" and a warning.
    if (valid == v.size()) return {name, fmt::format("{} 个 server 已配置", v.size()), Status::kOk};
    return {name,
            fmt::format("{} 个 server ({} 有效，{} 缺少 command 字段)", v.size(), valid, v.size() - valid),
            Status::kWarn};
  }
  if (v.is_object()) {
    if (has_command(v)) return {name, "1 个 server 已配置", Status::kOk};
    return {name, "配置格式错误：对象需包含 command 字段", Status::kFail};
  }
  return {name, "配置必须是 JSON 对象或数组", Status::kFail};
}

CheckResult file_search_check(const TuiAppState& s) {
  const std::string name = "File Search";
  const fs::path files = fs::path(s.data_dir) / "files";
  std::error_code ec;
  // A files directory that is missing, or that is not seen as a directory, means nothing was
  // uploaded, and the check still passes.
  if (!fs::is_directory(files, ec)) return {name, "未启用（无已上传文件）", Status::kOk};
  std::size_t count = 0;
  fs::directory_iterator it(files, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Only entries with a .json extension are counted; an error opening the directory leaves the
      // count at 0.
      if (it->path().extension() == ".json") ++count;
    }
  }
  if (count == 0) return {name, "数据目录存在但无已上传文件", Status::kOk};
  return {name, fmt::format("{} 个文件已索引", count), Status::kOk};
}

}  // namespace

std::vector<CheckResult> run_health_checks(const TuiAppState& s, const PlaywrightProbe& probe) {
  std::vector<CheckResult> out;
  out.reserve(13);
  out.push_back(upstream_check(s));
  out.push_back(s.api_key.empty()
                    ? CheckResult{"API 密钥", "未设置，将无法通过上游认证", Status::kFail}
                    : CheckResult{"API 密钥", "已设置", Status::kOk});
  out.push_back(port_check(s));
  // The two directory checks differ only in severity. A data-directory path that exists but is not
  // a directory fails, while the same case for the prompts directory only warns; either one
  // missing warns.
  out.push_back(directory_check("数据目录", s.data_dir, Status::kWarn, "(不存在，将自动创建)", Status::kFail));
  out.push_back(directory_check("提示词目录", s.prompts_dir, Status::kWarn, "(不存在)", Status::kWarn));
  out.push_back(model_map_check(s));
  out.push_back(token_anomaly_check(s));
  out.push_back(vision_check(s));
  // The body limit only has to parse as an unsigned number; its size is not judged.
  const auto body = parse_setting_unsigned<std::uint64_t>(s.max_body_mb);
  out.push_back(body ? CheckResult{"最大请求体", fmt::format("{} MB", *body), Status::kOk}
                     : CheckResult{"最大请求体", fmt::format("无效值: {}", s.max_body_mb), Status::kFail});
  out.push_back(CheckResult{"中文思考模式",
                            s.chinese_thinking ? "已开启，系统提示词将注入中文思考指令" : "未开启",
                            Status::kOk});
  out.push_back(computer_executor_check(s, probe));
  out.push_back(mcp_executor_check(s));
  out.push_back(file_search_check(s));
  return out;
}

}  // namespace morlith::tui
