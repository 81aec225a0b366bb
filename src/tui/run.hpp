// File: tui/run.hpp
//
// The configuration menu from start to end: takes over the terminal, builds
// the state from the settings (the settings file laid over them), draws a
// frame, hands each key to the key handler, and repeats until the user
// confirms or leaves; then restores the terminal and, on confirmation,
// writes the settings to "config.json" in their data directory.
//
// Example (the `tui` subcommand):
//   std::optional<Args> confirmed = MORLITH_TRY(tui::run(args));
//   if (!confirmed) { log.info("用户取消，退出。"); return {}; }
//
// Runs on the main thread before anything is served.
#pragma once

#include <optional>

#include "common/error.hpp"
#include "config/args.hpp"
#include "tui/checks.hpp"
#include "tui/state.hpp"
#include "tui/terminal.hpp"

namespace morlith::tui {

// run_menu()
//
// The loop on `screen`: draw, clear the one-shot status line, end on
// `quit` (nullopt) or on `confirmed` with the converted settings; pressed
// and repeated keys go to handle_key_event, other events only cause the
// next frame. Confirming with texts that do not convert keeps the menu
// open with the status line "配置验证失败: <reason>". Fails with "terminal
// draw failed" when the screen does not take a frame. Writes nothing
// itself (the save row does, through the key handler).
[[nodiscard]] Result<std::optional<Args>> run_menu(Screen& screen, TuiAppState state,
                                                   const PlaywrightProbe& probe);

// save_confirmed()
//
// Writes confirmed settings to "config.json" in their data directory,
// creating it; a failure is logged at WARN ("保存配置文件失败: <reason>")
// and otherwise ignored. Blocking file I/O.
void save_confirmed(const Args& settings);

// run()
//
// The whole menu on the process's terminal, as above. Fails with "failed to
// initialize terminal" (nothing was shown) or "terminal draw failed" (the
// terminal is restored first). A failure to restore the terminal is printed
// on standard error as "Failed to restore terminal: <reason>" and otherwise
// ignored. Confirmed settings are saved to "config.json" in their data
// directory; a failed save is logged at WARN ("保存配置文件失败: <reason>")
// and the settings are returned all the same. Blocks on the terminal.
[[nodiscard]] Result<std::optional<Args>> run(const Args& settings);

}  // namespace morlith::tui
