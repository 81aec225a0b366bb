/*
 * Turns a TuiAppState into one frame in a Buffer. render splits the area into header, body and
 * footer and picks the body by screen. It then lays the editor popup over everything when an edit
 * is open. Row screens list fields_for_screen through build_rows and draw_list. The quick check
 * reruns every health check, and may call the probe, each time it is drawn, while the confirm
 * screen shows a sectioned summary with secrets masked. The small helpers only build Style, Span,
 * Line and Block values, and the state is never changed.
 */
#include "tui/render.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "config/setting_numbers.hpp"
#include "tui/text_width.hpp"

namespace morlith::tui {
namespace {

constexpr Color kRowHighlight = Color::rgb(50, 50, 60);
constexpr Color kPopupBackground = Color::rgb(30, 30, 40);
constexpr std::string_view kMask = "********";
constexpr std::string_view kListHint = "↑↓ 导航  Enter 编辑  Esc 返回";

Style fg(Color c, bool bold = false) {
  Style s;
  s.fg = c;
  s.bold = bold;
  return s;
}

Style bg(Color c) {
  Style s;
  s.bg = c;
  return s;
}

Style bold() {
  Style s;
  s.bold = true;
  return s;
}

Block bordered(std::uint8_t borders, Style border_style, Line title = {}) {
  Block b;
  b.borders = borders;
  b.border_style = border_style;
  b.title = std::move(title);
  return b;
}

Span span(std::string text, Style style = {}) { return Span{std::move(text), style}; }

Line line(std::vector<Span> spans) { return Line{std::move(spans), {}}; }

std::string_view screen_title(TuiScreen screen) {
  switch (screen) {
    case TuiScreen::kMainMenu: return "主菜单";
    case TuiScreen::kBasic: return "基础设置";
    case TuiScreen::kUpstream: return "上游设置";
    case TuiScreen::kVision: return "视觉模型设置";
    case TuiScreen::kTokenAnomaly: return "Token 异常检测";
    case TuiScreen::kToolSecurity: return "工具安全策略";
    case TuiScreen::kQuickCheck: return "快速检测";
    case TuiScreen::kConfirm: return "配置摘要";
  }
  // Reached only for a value outside the listed screens.
  return "";
}

void draw_header(Buffer& buf, Rect area, const TuiAppState& s) {
  const Block block = bordered(kBorderBottom, fg(kDarkGray));
  draw_block(buf, area, block);
  const Rect inner = block_inner(area, block.borders);
  if (inner.empty()) return;
  // set_line cuts the header at the inner width, so a long config path is truncated rather than
  // wrapped.
  buf.set_line(inner.x, inner.y,
               line({span(" morlith ", fg(kBlack, true).patched(bg(kCyan))),
                     span("  中文参数配置"), span("    配置: ", fg(kDarkGray)),
                     span(s.config_path, fg(kDarkGray))}),
               inner.width);
}

void draw_footer(Buffer& buf, Rect area, const TuiAppState& s) {
  const Block block = bordered(kBorderTop, fg(kDarkGray));
  draw_block(buf, area, block);
  const Rect inner = block_inner(area, block.borders);
  if (inner.empty()) return;
  std::string hint, mode;
  // A status message wins over every other hint and leaves the mode text empty. An open editor
  // comes next, then the screen's own hint.
  if (s.status_message) {
    hint = *s.status_message;
  } else if (s.editing) {
    hint = "Enter 确认  Esc 取消";
    mode = "编辑中...";
  } else {
    switch (s.screen) {
      case TuiScreen::kMainMenu: hint = "↑↓ 导航  Enter 选择  q/Esc 退出"; break;
      case TuiScreen::kConfirm: hint = "Y 确认启动  N/Esc 返回"; break;
      default: hint = kListHint; break;
    }
    mode = screen_title(s.screen);
  }
  buf.set_line(inner.x, inner.y,
               line({span(std::move(hint), fg(kDarkGray)), span("     "), span(std::move(mode), fg(kCyan))}),
               inner.width);
}

void draw_row_screen(Buffer& buf, Rect area, const TuiAppState& s) {
  const std::vector<TuiField> rows = fields_for_screen(s.screen);
  std::size_t widest = 0;
  // Labels are measured in display columns, so a two-wide Chinese character counts twice; two more
  // columns separate labels from values.
  for (const TuiField& row : rows) widest = std::max(widest, display_width(row.label));
  const RowSplit parts = split_rows(area, 0, 2);
  const Block block = bordered(kAllBorders, fg(kCyan), line({span(std::string(screen_title(s.screen)))}));
  draw_block(buf, parts.middle, block);
  draw_list(buf, block_inner(parts.middle, block.borders), build_rows(rows, s, widest + 2),
            s.selected);
  // The help line needs a valid selection and a non-empty bottom part, so an empty row list shows
  // none.
  if (s.selected < rows.size() && !parts.bottom.empty()) {
    buf.set_string(parts.bottom.x, parts.bottom.y, fmt::format("💡 {}", rows[s.selected].help),
                   fg(kGray), parts.bottom.width);
  }
}

std::vector<Line> check_report(const TuiAppState& s, const PlaywrightProbe& probe) {
  std::vector<Line> out;
  out.push_back(line({span("════════ 配置检测报告 ════════", fg(kYellow, true))}));
  out.push_back(line({}));
  std::size_t ok = 0, warn = 0, failed = 0;
  // Each status is counted to pick the closing line: any failure makes it red, otherwise any
  // warning makes it yellow, otherwise green.
  for (const CheckResult& r : run_health_checks(s, probe)) {
    std::string sign;
    Color color = kGreen;
    switch (r.status) {
      case CheckStatus::kOk: sign = "✓"; color = kGreen; ++ok; break;
      case CheckStatus::kWarn: sign = "⚠"; color = kYellow; ++warn; break;
      case CheckStatus::kFail: sign = "✗"; color = kRed; ++failed; break;
    }
    out.push_back(line({span(fmt::format(" {} ", sign), fg(color, true)), span(r.name, fg(kWhite))}));
    out.push_back(line({span("    " + r.message, fg(kDarkGray))}));
  }
  out.push_back(line({}));
  std::string rule;
  // The rule character is several UTF-8 bytes, so thirty copies are appended one by one.
  for (int i = 0; i < 30; ++i) rule += "─";
  out.push_back(line({span(rule, fg(kDarkGray))}));
  if (failed > 0) {
    out.push_back(line({span(fmt::format("检测结果: {} 通过, {} 警告, {} 失败 — 服务可能无法正常启动", ok,
                                         warn, failed),
                             fg(kRed, true))}));
  } else if (warn > 0) {
    out.push_back(line({span(fmt::format("检测结果: {} 通过, {} 警告 — 建议检查后启动", ok, warn),
                             fg(kYellow, true))}));
  } else {
    out.push_back(line({span(fmt::format("检测结果: {} 项全部通过 — 配置正常", ok), fg(kGreen, true))}));
  }
  out.push_back(line({}));
  out.push_back(line({span("  按 Esc 返回主菜单", fg(kGray))}));
  return out;
}

// A label filled with spaces up to 12 characters (counted as characters).
std::string pad_chars(std::string_view label) {
  // Example: "端口" is two characters, so ten spaces follow, although it shows four columns wide and
  // the padded label fourteen.
  const std::size_t chars = decode_utf8(label).size();
  std::string out(label);
  if (chars < 12) out.append(12 - chars, ' ');
  return out;
}

std::string or_text(const std::string& text, std::string_view empty) {
  return text.empty() ? std::string(empty) : text;
}

// The request cache's budget as typed, in MiB; "关闭" for a budget of 0,
// which keeps nothing.
std::string cache_budget(const std::string& mib) {
  // The parser's optional equals 0 only when the text parses to zero: "0" gives "关闭", "256" gives
  // "256 MiB", and unparsable "abc" gives "abc MiB".
  return parse_setting_unsigned<std::uint64_t>(mib) == 0 ? std::string("关闭") : mib + " MiB";
}

std::string mask_or(const std::string& secret) {
  // The mask has a fixed length, so it tells only whether a secret is set, not how long it is.
  return secret.empty() ? std::string("(未设置)") : std::string(kMask);
}

std::vector<Line> summary(const TuiAppState& s) {
  struct Entry {
    std::string_view label;
    std::string value;
  };
  struct Section {
    std::string_view title;
    std::vector<Entry> entries;
  };
  std::string bridge = "(未设置)";
  // A URL takes precedence; the command is shown only when no URL is set.
  if (!s.browser_use_bridge_url.empty()) {
    bridge = "URL: " + s.browser_use_bridge_url;
  } else if (!s.browser_use_bridge_command.empty()) {
    bridge = "Cmd: " + s.browser_use_bridge_command;
  }
  const Section sections[] = {
      {"基础设置",
       {{"端口", s.port},
        {"最大请求体", s.max_body_mb + " MB"},
        {"数据目录", s.data_dir},
        {"提示词目录", s.prompts_dir},
        {"中文思考", s.chinese_thinking ? "开启" : "关闭"},
        {"请求缓存", cache_budget(s.cache_max_mb)}}},
      {"上游设置",
       {{"上游地址", s.upstream},
        {"API 密钥", mask_or(s.api_key)},
        {"客户端密钥", mask_or(s.client_api_key)},
        {"模型映射", or_text(s.model_map, "(无)")}}},
      {"视觉模型",
       {{"视觉上游", or_text(s.vision_upstream, "(未启用)")},
        {"视觉密钥", mask_or(s.vision_api_key)},
        {"视觉模型", s.vision_model},
        {"视觉路径", s.vision_endpoint}}},
      {"Token 异常检测",
       {{"提示词上限", s.token_anomaly_prompt_max},
        {"飙升比率", s.token_anomaly_spike_ratio},
        {"燃烧窗口", s.token_anomaly_burn_window + " 秒"},
        {"燃烧速率", s.token_anomaly_burn_rate + " tok/分钟"}}},
      {"工具安全策略",
       {{"MCP 白名单", or_text(s.allowed_mcp_servers, "(不限制)")},
        {"显示器白名单", or_text(s.allowed_computer_displays, "(不限制)")},
        {"computer 执行器", s.computer_executor},
        {"Playwright 状态目录", or_text(s.playwright_state_dir, "(未设置)")},
        {"browser-use Bridge", bridge}}},
  };
  std::vector<Line> out;
  out.push_back(line({span("══════════ 配置摘要 ══════════", fg(kYellow, true))}));
  out.push_back(line({}));
  for (const Section& section : sections) {
    out.push_back(line({span(fmt::format("▸ {}", section.title), fg(kCyan, true))}));
    for (const Entry& e : section.entries) {
      // Each entry is an indent, the label padded to 12 characters, two spaces, then the value as
      // stored.
      out.push_back(line({span("  "), span(pad_chars(e.label), fg(kGray)), span("  "),
                          span(e.value, fg(kWhite))}));
    }
    out.push_back(line({}));
  }
  std::string rule;
  for (int i = 0; i < 30; ++i) rule += "─";
  out.push_back(line({span(rule, fg(kDarkGray))}));
  out.push_back(line({span("  [Y] 确认并启动服务    [N/Esc] 返回主菜单  ", fg(kGreen, true))}));
  return out;
}

void draw_text_screen(Buffer& buf, Rect area, std::string_view title, Color border,
                      const std::vector<Line>& lines) {
  // Clears the body first so cells from the previous screen do not show through lines shorter than
  // the area.
  buf.reset(area);
  const Block block = bordered(kAllBorders, fg(border), line({span(std::string(title))}));
  draw_block(buf, area, block);
  draw_paragraph(buf, block_inner(area, block.borders), lines);
}

// The first column of a window of `width` columns that keeps column `cursor`
// in view, scrolled as little as possible.
std::size_t window_start(std::size_t cursor, std::size_t width) {
  // Example: cursor 25 in a width of 20 gives 6, so the cursor sits in the window's last column
  // (25 - 6 = 19). A zero width gives 0.
  return width == 0 || cursor < width ? 0 : cursor - width + 1;
}

void draw_editor(Buffer& buf, Rect area, const Editing& editing, bool secret) {
  const Style base = fg(kWhite).patched(bg(kPopupBackground));
  // Painted first, so the text written later with the same base style sits on one uniform
  // background.
  buf.set_style(area, base);
  if (area.empty()) return;
  const auto& lines = editing.editor.raw_lines();
  const TextEditor::Cursor cursor = editing.editor.cursor();
  const std::size_t top = window_start(cursor.row, area.height);
  // Columns up to the cursor on its own row decide the horizontal scroll.
  auto shown = [&](const std::u32string& text) {
    // A secret shows one '*' per character, so its widths and cursor column come from the stars,
    // not from the real text.
    return secret ? std::u32string(text.size(), U'*') : text;
  };
  const std::u32string cursor_line = shown(lines[cursor.row]);
  std::size_t cursor_x = 0;
  // Sums the display widths of the characters left of the cursor: "a端b" with the cursor at 2 gives
  // 1 + 2 = 3.
  for (std::size_t i = 0; i < cursor.col && i < cursor_line.size(); ++i) {
    cursor_x += static_cast<std::size_t>(char_width(cursor_line[i]));
  }
  const std::size_t left = window_start(cursor_x, area.width);
  for (std::size_t row = top; row < lines.size() && row - top < area.height; ++row) {
    const auto y = static_cast<std::uint16_t>(area.y + (row - top));
    const std::u32string text = shown(lines[row]);
    std::size_t col = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const int w = char_width(text[i]);
      // Only characters that fit whole inside [left, left + width) are drawn. A wide character cut
      // by either edge is left out, and those cells stay blank in the popup style.
      if (col >= left && col + static_cast<std::size_t>(w) <= left + area.width) {
        buf.set_string(static_cast<std::uint16_t>(area.x + (col - left)), y, encode_utf8(text.substr(i, 1)),
                       base, static_cast<std::size_t>(w));
      }
      col += static_cast<std::size_t>(w);
    }
  }
  // The cursor cell is shown by reversing its colours; at the end of a line it lands on the blank
  // cell after the last character.
  if (cursor.row >= top && cursor.row - top < area.height) {
    const auto x = static_cast<std::uint16_t>(area.x + (cursor_x - left));
    const auto y = static_cast<std::uint16_t>(area.y + (cursor.row - top));
    Style reversed;
    reversed.reversed = true;
    if (x < area.right()) buf.set_style(Rect{x, y, 1, 1}, reversed);
  }
}

void draw_popup(Buffer& buf, const TuiAppState& s) {
  const Editing& editing = *s.editing;
  std::string title = "编辑";
  bool secret = false;
  // The title and masking come from the current screen's row with the edited key. With no such
  // row, the title stays "编辑" and the text is shown plainly.
  for (const TuiField& row : fields_for_screen(s.screen)) {
    if (row.key == editing.key) {
      title = std::string(row.label);
      secret = row.kind == TuiFieldKind::kSecret;
      break;
    }
  }
  const Rect area = centered_rect(buf.area(), 60, 20);
  // Resetting the popup area removes what the body drew there, so no wide character or style leaks
  // into the popup.
  buf.reset(area);
  Block block = bordered(kAllBorders, fg(kCyan), line({span(fmt::format(" {} ", title))}));
  block.style = bg(kPopupBackground);
  draw_block(buf, area, block);
  const RowSplit parts = split_rows(block_inner(area, block.borders), 0, 1);
  draw_editor(buf, parts.middle, editing, secret);
  if (!parts.bottom.empty()) {
    constexpr std::string_view hint = "Enter 确认  Esc 取消  Ctrl+U 清空行";
    const std::size_t width = display_width(hint);
    // Centres the hint: in 50 columns a 30-column hint gets pad 10. A hint wider than the line
    // gets pad 0, and set_string cuts it.
    const std::size_t pad = width < parts.bottom.width ? (parts.bottom.width - width) / 2 : 0;
    buf.set_string(static_cast<std::uint16_t>(parts.bottom.x + pad), parts.bottom.y, hint,
                   fg(kDarkGray), parts.bottom.width - pad);
  }
}

}  // namespace

std::vector<ListItem> build_rows(const std::vector<TuiField>& rows, const TuiAppState& s,
                                 std::size_t label_width) {
  std::vector<ListItem> items;
  items.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TuiField& row = rows[i];
    // The highlight follows the index into `rows`, so s.selected must refer to the same list the
    // screen draws.
    const bool highlighted = i == s.selected;
    std::string value;
    if (row.kind == TuiFieldKind::kMenu) {
      value = "→";
    } else if (row.kind == TuiFieldKind::kSecret) {
      const std::string* text = s.text_field(row.key);
      // A stored secret shows only the mask and an unset one shows nothing, so no secret text
      // reaches the list.
      value = text != nullptr && !text->empty() ? std::string(kMask) : std::string();
    } else {
      value = get_field_value(s, row.key);
    }
    ListItem item;
    item.line = line({span(" "), highlighted ? span("▸", fg(kCyan)) : span(" ", fg(kWhite)), span(" "),
                      span(pad_display_width(row.label, label_width), bold()),
                      span(std::move(value), fg(highlighted ? kCyan : kWhite))});
    if (highlighted) item.style = bg(kRowHighlight);
    items.push_back(std::move(item));
  }
  return items;
}

void render(Buffer& frame, const TuiAppState& s, const PlaywrightProbe& probe) {
  const RowSplit layout = split_rows(frame.area(), 3, 3);
  draw_header(frame, layout.top, s);
  switch (s.screen) {
    case TuiScreen::kQuickCheck:
      draw_text_screen(frame, layout.middle, "快速检测", kCyan, check_report(s, probe));
      break;
    case TuiScreen::kConfirm:
      draw_text_screen(frame, layout.middle, "确认并启动", kYellow, summary(s));
      break;
    default:
      draw_row_screen(frame, layout.middle, s);
      break;
  }
  draw_footer(frame, layout.bottom, s);
  // Drawn last so the popup covers the header, body and footer beneath it.
  if (s.editing) draw_popup(frame, s);
}

}  // namespace morlith::tui
