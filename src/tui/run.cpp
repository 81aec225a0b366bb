/*
 * Runs the configuration menu and wraps it with terminal setup, teardown and saving. run opens the
 * curses screen, feeds run_menu the merged state, closes the screen whatever the loop returned,
 * and saves only when settings came back. run_menu draws before checking the confirmed and quit
 * flags, so the last frame is shown before the menu ends.
 */
#include "tui/run.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"
#include "tui/keys.hpp"
#include "tui/render.hpp"

namespace morlith::tui {
namespace {

spdlog::logger& log() {
  static spdlog::logger& l = log::get("morlith::tui");
  return l;
}

// Joins the message and each cause with ": ". For example, "open failed" with cause "no such file"
// gives "open failed: no such file".
std::string full_text(const Error& e) {
  std::string out = e.message();
  for (const std::string& cause : e.causes()) out += ": " + cause;
  return out;
}

}  // namespace

Result<std::optional<Args>> run_menu(Screen& screen, TuiAppState state, const PlaywrightProbe& probe) {
  for (;;) {
    Buffer frame(screen.area());
    render(frame, state, probe);
    MORLITH_TRY(screen.draw(frame), "terminal draw failed");
    // Cleared right after drawing, so a message shows on one frame only. A message set below or by
    // a key handler lasts until the next draw.
    state.status_message.reset();

    if (state.confirmed) {
      auto args = state.into_args();
      if (args) return std::optional<Args>(std::move(*args));
      // The menu stays open, so the edits are kept and the reason is shown.
      state.confirmed = false;
      state.status_message = "配置验证失败: " + args.error().message();
      // Skips reading a key, so the failure message is drawn at once.
      continue;
    }
    if (state.quit) return std::optional<Args>();

    const std::optional<TermEvent> event = screen.read_event();
    // An empty read only leads to a redraw.
    if (!event) continue;
    if (event->kind == TermEvent::Kind::kKeyPress || event->kind == TermEvent::Kind::kKeyRepeat) {
      handle_key_event(event->key, state);
    }
  }
}

Result<std::optional<Args>> run(const Args& settings) {
  auto screen = CursesScreen::open();
  if (!screen) return std::unexpected(std::move(screen).error());
  auto result = run_menu(**screen, load_config_and_merge(settings), probe_playwright);
  // The screen is closed before the loop's result is examined, so a draw failure still restores
  // the terminal.
  if (auto closed = (*screen)->close(); !closed) {
    const std::string line = fmt::format("Failed to restore terminal: {}\n", full_text(closed.error()));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // An error or a cancellation (nullopt) returns without saving.
  if (!result || !*result) return result;
  save_confirmed(**result);
  return result;
}

void save_confirmed(const Args& settings) {
  if (auto saved = settings.save_to_file(Args::default_config_path(settings.data_dir)); !saved) {
    log().warn("保存配置文件失败: {}", full_text(saved.error()));
  }
}

}  // namespace morlith::tui
