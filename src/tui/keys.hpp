// File: tui/keys.hpp
//
// The menu's key handling: the only code that changes the menu's state while
// it runs. An open editor takes every key (Enter accepts, Esc drops the
// edit); the confirm screen answers y/Y and n/N/Esc; elsewhere the arrows
// (or j/k) move the highlight, Enter acts on the highlighted row (open the
// editor, flip the Chinese-thinking flag, switch screens, save), Esc goes
// back and q or Esc on the main menu quits. Outside the editor the modifier
// flags are ignored, so Ctrl+q acts like q.
//
// Example:
//   handle_key_event(KeyEvent::key(KeyCode::kDown), state);   // next row
//   handle_key_event(KeyEvent::key(KeyCode::kEnter), state);  // act on it
//
// One thread at a time (the menu's loop).
#pragma once

#include "tui/key_event.hpp"
#include "tui/state.hpp"

namespace morlith::tui {

// handle_key_event()
//
// Applies one pressed (or repeated) key to `state`. Never fails: the save
// row reports through `status_message` ("配置已保存到: <path>", "保存失败:
// <reason>", "配置验证失败，请检查参数"). Saving writes "config.json" in the
// menu's data directory (blocking file I/O).
void handle_key_event(const KeyEvent& key, TuiAppState& state);

// save_settings()
//
// The save row's work: converts a copy of the texts and writes them to
// "config.json" in their data directory, then sets the status line. The
// menu's texts are never changed.
void save_settings(TuiAppState& state);

}  // namespace morlith::tui
