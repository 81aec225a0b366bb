// File: tui/terminal.hpp
//
// The terminal under the menu. `Screen` is what the menu's loop needs: the
// size, showing a finished cell buffer, and the next event. `CursesScreen`
// is the real one over ncursesw: raw mode and the alternate screen while it
// is open, colours (24-bit colours mapped to the nearest of the terminal's
// palette), and key events decoded into KeyEvent (Ctrl+letter and
// Alt+letter carry their modifier). While it is open, a fatal signal,
// std::terminate or exit() restores the terminal before the process ends.
//
// Example:
//   auto screen = MORLITH_TRY(CursesScreen::open());
//   Buffer frame(screen->area());
//   render(frame, state, probe);
//   MORLITH_TRY(screen->draw(frame));
//   std::optional<TermEvent> event = screen->read_event();   // blocks
//   MORLITH_TRY(screen->close());
//
// One thread at a time; only one CursesScreen may be open in a process.
#pragma once

#include <memory>
#include <optional>

#include "common/error.hpp"
#include "tui/buffer.hpp"
#include "tui/key_event.hpp"

namespace morlith::tui {

// What the terminal reported. Terminals under ncurses report presses only
// (a held key repeats as presses).
struct TermEvent {
  enum class Kind : std::uint8_t { kKeyPress, kKeyRepeat, kKeyRelease, kResize, kOther };
  Kind kind = Kind::kOther;
  KeyEvent key;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // area(): the terminal's current size, from (0, 0).
  [[nodiscard]] virtual Rect area() = 0;
  // draw(): shows `frame`; fails when the terminal does not take it.
  [[nodiscard]] virtual Result<void> draw(const Buffer& frame) = 0;
  // read_event(): waits for the next event; nullopt when reading failed.
  [[nodiscard]] virtual std::optional<TermEvent> read_event() = 0;
};

class CursesScreen final : public Screen {
 public:
  // open()
  //
  // Takes over the terminal on standard input and output: raw mode, no echo,
  // the alternate screen, a hidden cursor. Fails when either is not a
  // terminal or the terminal cannot be set up.
  [[nodiscard]] static Result<std::unique_ptr<CursesScreen>> open();

  ~CursesScreen() override;  // closes when still open, dropping the result

  // close(): leaves raw mode and the alternate screen. Idempotent.
  [[nodiscard]] Result<void> close();

  // Screen
  [[nodiscard]] Rect area() override;
  [[nodiscard]] Result<void> draw(const Buffer& frame) override;
  [[nodiscard]] std::optional<TermEvent> read_event() override;

 private:
  CursesScreen() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morlith::tui
