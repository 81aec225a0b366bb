// Key presses the menu tests type: ch('a'), key(KeyCode::kLeft), kEnter.
#pragma once

#include <cstdint>

#include "tui/key_event.hpp"

namespace morlith::tui::testing {

inline KeyEvent ch(char32_t c, std::uint8_t mods = kNoModifiers) { return KeyEvent::character(c, mods); }
inline KeyEvent key(KeyCode c) { return KeyEvent::key(c); }
inline const KeyEvent kEnter = key(KeyCode::kEnter);
inline const KeyEvent kEsc = key(KeyCode::kEsc);
inline const KeyEvent kUp = key(KeyCode::kUp);
inline const KeyEvent kDown = key(KeyCode::kDown);

}  // namespace morlith::tui::testing
