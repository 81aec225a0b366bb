// File: tui/key_event.hpp
//
// A key event of the terminal as the menu sees it: a key code (a character
// with its value, or a named key) and the modifier flags.
//
// Example:
//   KeyEvent e = KeyEvent::character(U'q', kCtrl);   // Ctrl+q
//   if (e.code == KeyCode::kChar && e.ch == U'q') ...
//
// Plain values; thread-safe.
#pragma once

#include <cstdint>

namespace morlith::tui {

enum class KeyCode : std::uint8_t {
  kChar,  // `ch` holds the character
  kEnter,
  kEsc,
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kTab,
  kBackTab,
  kInsert,
  kFunction,  // F1..F12; `ch` holds the number
};

// Modifier flags, combined with |.
inline constexpr std::uint8_t kNoModifiers = 0;
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kCtrl = 2;
inline constexpr std::uint8_t kAlt = 4;

struct KeyEvent {
  KeyCode code = KeyCode::kChar;
  char32_t ch = 0;
  std::uint8_t modifiers = kNoModifiers;

  [[nodiscard]] static constexpr KeyEvent character(char32_t c, std::uint8_t mods = kNoModifiers) {
    return KeyEvent{KeyCode::kChar, c, mods};
  }
  [[nodiscard]] static constexpr KeyEvent key(KeyCode code, std::uint8_t mods = kNoModifiers) {
    return KeyEvent{code, 0, mods};
  }
  [[nodiscard]] constexpr bool is_char(char32_t c) const { return code == KeyCode::kChar && ch == c; }
  [[nodiscard]] constexpr bool has(std::uint8_t mod) const { return (modifiers & mod) != 0; }
  friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

}  // namespace morlith::tui
