// The ncursesw layer under the menu: opens and restores the terminal,
// flushes cell buffers and decodes key events.

#include "tui/terminal.hpp"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include "tui/text_width.hpp"

// Both must come before the include: the first exposes the wide-character calls (setcchar,
// get_wch, mvadd_wch), and the second makes the curses routines real functions, as the
// `::`-qualified calls need.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

namespace morlith::tui {
namespace {

constexpr const char* kInitFailed = "failed to initialize terminal";

// What restoring needs from a signal handler: the terminal modes from
// before, and the terminal's own texts that leave the alternate screen and
// show the cursor again (async-signal-safe to write).
struct Rescue {
  // Set last when arming and cleared first when restoring, so a handler never reads half-filled
  // fields and restoring runs at most once.
  volatile std::sig_atomic_t armed = 0;
  termios modes{};
  // Filled while arming, so the handlers only write bytes that are already prepared.
  char leave[128] = {};
  std::size_t leave_len = 0;
};
Rescue g_rescue;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[std::size(kFatalSignals)];
std::terminate_handler g_previous_terminate = nullptr;

// Called from the signal handlers, std::terminate and atexit. It uses only the async-signal-safe
// tcsetattr and write, and does nothing when not armed, so the atexit call after close() is a
// no-op.
void rescue_terminal() {
  if (!g_rescue.armed) return;
  g_rescue.armed = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_rescue.modes);
  if (g_rescue.leave_len > 0) {
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, g_rescue.leave, g_rescue.leave_len);
  }
}

// Puts back this signal's earlier action and raises the signal again, so the earlier handler or
// the default action (core dump, exit status) still follows.
void on_fatal_signal(int sig) {
  rescue_terminal();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

void on_terminate() {
  rescue_terminal();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void append_cap(const char* name) {
  const char* text = ::tigetstr(name);
  // tigetstr gives null for an unknown capability and (char*)-1 for a non-string one; both are
  // skipped.
  if (text == nullptr || text == reinterpret_cast<const char*>(-1)) return;
  const std::size_t len = std::strlen(text);
  // A text that does not fit is left out whole rather than cut.
  if (g_rescue.leave_len + len >= sizeof g_rescue.leave) return;
  std::memcpy(g_rescue.leave + g_rescue.leave_len, text, len);
  g_rescue.leave_len += len;
}

// Needs set_term done first, since tigetstr reads the current terminal; rmcup, cnorm and sgr0
// leave the alternate screen, show the cursor and reset the attributes.
void arm_rescue(const termios& modes) {
  g_rescue.modes = modes;
  // Reset so that reopening after close() does not append the texts twice.
  g_rescue.leave_len = 0;
  append_cap("rmcup");
  append_cap("cnorm");
  append_cap("sgr0");
  // atexit cannot be undone, so it is registered only once per process.
  static bool at_exit_registered = false;
  if (!at_exit_registered) {
    std::atexit(rescue_terminal);
    at_exit_registered = true;
  }
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  g_rescue.armed = 1;
}

// Clears armed before restoring the earlier actions, so a signal arriving in between leaves the
// terminal alone.
void disarm_rescue() {
  g_rescue.armed = 0;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
  }
  std::set_terminate(g_previous_terminate);
}

bool utf8_codeset() {
  const char* codeset = ::nl_langinfo(CODESET);
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// The nearest colour of the xterm 256-colour cube or grey ramp.
int nearest_256(const Color& c) {
  // Picks the nearest xterm cube level (0, 95, 135, 175, 215, 255): 48 and 115 are the first two
  // midpoints, and (v - 35) / 40 rounds among the evenly spaced rest, e.g. 160 gives 3.
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  const int r = level(c.r), g = level(c.g), b = level(c.b);
  // Counting from 16, red is the slowest digit, e.g. levels (5, 0, 0) give 196.
  const int cube = 16 + 36 * r + 6 * g + b;
  const int avg = (c.r + c.g + c.b) / 3;
  // When all three levels are equal, the grey ramp 232-255 is used instead: (200, 200, 200) gives
  // 232 + 19 = 251 rather than cube 188. Near-black and near-white keep the cube.
  if (r == g && g == b && avg > 3 && avg < 247) {
    const int gray = 232 + std::min(23, std::max(0, (avg - 3) / 10));
    return gray;
  }
  return cube;
}

}  // namespace

struct CursesScreen::Impl {
  SCREEN* screen = nullptr;
  std::string previous_locale;
  bool open = false;
  // The pairs defined so far, keyed by (fg, bg); pair 0 stays the terminal default.
  std::map<std::pair<int, int>, int> pairs;
  int colors = 0;  // 0: the terminal has no colours

  // The terminal colour of `c` and whether bold stands in for brightness.
  std::pair<int, bool> colour(const Color& c) const {
    // -1 is the terminal's own colour (use_default_colors). A palette index beyond the terminal's
    // range falls back to index % 8 plus bold, e.g. 12 on 8 colours gives 4 with bold. RGB needs
    // 256 colours, or else it gets the default.
    switch (c.kind) {
      case Color::Kind::kDefault: return {-1, false};
      case Color::Kind::kPalette:
        if (c.r < colors) return {c.r, false};
        return {c.r % 8, true};
      case Color::Kind::kRgb:
        if (colors >= 256) return {nearest_256(c), false};
        return {-1, false};
    }
    return {-1, false};
  }

  // Returns 0 when there are no colours or both sides are default; otherwise a cached pair or the
  // next number from 1. When the next number would reach COLOR_PAIRS, the cache empties and
  // numbering restarts at 1, redefining those pairs.
  int pair_for(int fg, int bg) {
    if (colors == 0 || (fg == -1 && bg == -1)) return 0;
    auto it = pairs.find({fg, bg});
    if (it != pairs.end()) return it->second;
    if (static_cast<int>(pairs.size()) + 1 >= COLOR_PAIRS) pairs.clear();
    const int n = static_cast<int>(pairs.size()) + 1;
    ::init_extended_pair(n, fg, bg);
    pairs.emplace(std::make_pair(fg, bg), n);
    return n;
  }
};

Result<std::unique_ptr<CursesScreen>> CursesScreen::open() {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    return std::unexpected(Error("standard input and output must be a terminal").context(kInitFailed));
  }
  // Saved before curses changes them; these are the modes a rescue restores.
  termios modes{};
  if (::tcgetattr(STDIN_FILENO, &modes) != 0) {
    return std::unexpected(Error::from_errno(errno).context(kInitFailed));
  }
  auto impl = std::make_unique<Impl>();
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  impl->previous_locale = current ? current : "C";
  // Wide characters need a UTF-8 character type.
  if (std::setlocale(LC_CTYPE, "") == nullptr || !utf8_codeset()) std::setlocale(LC_CTYPE, "C.UTF-8");
  ::set_escdelay(25);
  // A null type makes ncurses use the TERM environment variable.
  impl->screen = ::newterm(nullptr, stdout, stdin);
  if (impl->screen == nullptr) {
    std::setlocale(LC_CTYPE, impl->previous_locale.c_str());
    return std::unexpected(Error("the terminal type is unknown").context(kInitFailed));
  }
  ::set_term(impl->screen);
  // Armed before the modes below change: raw() delivers Ctrl+C as a key, nonl() keeps Enter as 13
  // for control_key, and keypad() turns escape sequences into KEY_ codes.
  arm_rescue(modes);
  ::raw();
  ::noecho();
  ::nonl();
  ::keypad(stdscr, TRUE);
  ::curs_set(0);
  if (::has_colors()) {
    ::start_color();
    ::use_default_colors();
    impl->colors = COLORS;
  }
  impl->open = true;
  std::unique_ptr<CursesScreen> screen(new CursesScreen());
  screen->impl_ = std::move(impl);
  return screen;
}

CursesScreen::~CursesScreen() { (void)close(); }

Result<void> CursesScreen::close() {
  // Returns at once when already closed, so repeated calls are harmless.
  if (!impl_ || !impl_->open) return {};
  impl_->open = false;
  // The endwin result waits until the cleanup finishes; disarming comes only after endwin has
  // restored the terminal.
  const int rc = ::endwin();
  ::delscreen(impl_->screen);
  impl_->screen = nullptr;
  disarm_rescue();
  std::setlocale(LC_CTYPE, impl_->previous_locale.c_str());
  if (rc == ERR) return fail("endwin failed");
  return {};
}

Rect CursesScreen::area() {
  // ERR (-1) clamps to 0, and the sizes are capped at the 16-bit limit of Rect.
  const int w = std::max(0, ::getmaxx(stdscr));
  const int h = std::max(0, ::getmaxy(stdscr));
  return Rect{0, 0, static_cast<std::uint16_t>(std::min(w, 0xFFFF)),
              static_cast<std::uint16_t>(std::min(h, 0xFFFF))};
}

Result<void> CursesScreen::draw(const Buffer& frame) {
  const Rect area = intersection(frame.area(), this->area());
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    for (std::uint16_t x = area.x; x < area.right(); ++x) {
      const Cell& cell = frame.at(x, y);
      if (cell.symbol.empty()) continue;  // the right half of a wide character
      const std::u32string chars = decode_utf8(cell.symbol);
      std::wstring wide(chars.begin(), chars.end());
      // Characters past CCHARW_MAX (a base plus its combining marks) are dropped.
      if (wide.size() > CCHARW_MAX) wide.resize(CCHARW_MAX);
      const auto [fg, fg_bold] = impl_->colour(cell.fg);
      const auto [bg, bg_bright] = impl_->colour(cell.bg);
      (void)bg_bright;
      // Bold can brighten only the foreground, so the background's flag goes unused.
      int pair = impl_->pair_for(fg, bg);
      attr_t attrs = A_NORMAL;
      if (cell.bold || fg_bold) attrs |= A_BOLD;
      if (cell.reversed) attrs |= A_REVERSE;
      cchar_t cc;
      // A cell that setcchar rejects keeps whatever the screen already showed.
      if (::setcchar(&cc, wide.c_str(), attrs, 0, &pair) == ERR) continue;
      // Writing the bottom-right cell reports an error although it is drawn.
      (void)::mvadd_wch(y, x, &cc);
    }
  }
  // Only the changes since the last frame are sent.
  if (::wnoutrefresh(stdscr) == ERR || ::doupdate() == ERR) return fail("the terminal refused the frame");
  return {};
}

namespace {

KeyEvent control_key(wint_t c) {
  switch (c) {
    case 13: return KeyEvent::key(KeyCode::kEnter);
    case 9: return KeyEvent::key(KeyCode::kTab);
    case 8:
    case 127: return KeyEvent::key(KeyCode::kBackspace);
    case 27: return KeyEvent::key(KeyCode::kEsc);
    default: break;
  }
  if (c >= 1 && c <= 26) return KeyEvent::character(static_cast<char32_t>(U'a' + (c - 1)), kCtrl);
  return KeyEvent::character(static_cast<char32_t>(c));
}

std::optional<KeyEvent> function_key(wint_t code) {
  switch (code) {
    case KEY_UP: return KeyEvent::key(KeyCode::kUp);
    case KEY_DOWN: return KeyEvent::key(KeyCode::kDown);
    case KEY_LEFT: return KeyEvent::key(KeyCode::kLeft);
    case KEY_RIGHT: return KeyEvent::key(KeyCode::kRight);
    case KEY_HOME: return KeyEvent::key(KeyCode::kHome);
    case KEY_END: return KeyEvent::key(KeyCode::kEnd);
    case KEY_PPAGE: return KeyEvent::key(KeyCode::kPageUp);
    case KEY_NPAGE: return KeyEvent::key(KeyCode::kPageDown);
    case KEY_DC: return KeyEvent::key(KeyCode::kDelete);
    case KEY_IC: return KeyEvent::key(KeyCode::kInsert);
    case KEY_BACKSPACE: return KeyEvent::key(KeyCode::kBackspace);
    case KEY_BTAB: return KeyEvent::key(KeyCode::kBackTab, kShift);
    case KEY_ENTER: return KeyEvent::key(KeyCode::kEnter);
    default: break;
  }
  if (code >= static_cast<wint_t>(KEY_F(1)) && code <= static_cast<wint_t>(KEY_F(12))) {
    // F1-F12 carry their number as the character, e.g. KEY_F(5) gives 5; unlisted codes give
    // nullopt.
    return KeyEvent{KeyCode::kFunction, static_cast<char32_t>(code - KEY_F0), kNoModifiers};
  }
  return std::nullopt;
}

}  // namespace

std::optional<TermEvent> CursesScreen::read_event() {
  wint_t c = 0;
  const int rc = ::get_wch(&c);
  if (rc == ERR) return std::nullopt;
  // Here c holds a KEY_ code, not a character; unknown codes become kOther.
  if (rc == KEY_CODE_YES) {
    if (c == KEY_RESIZE) return TermEvent{TermEvent::Kind::kResize, {}};
    if (auto key = function_key(c)) return TermEvent{TermEvent::Kind::kKeyPress, *key};
    return TermEvent{TermEvent::Kind::kOther, {}};
  }
  KeyEvent key = control_key(c);
  if (key.code == KeyCode::kEsc) {
    // Esc followed at once by another key is that key with Alt.
    ::nodelay(stdscr, TRUE);
    // This read does not wait, so only a key sent together with the Esc counts.
    wint_t next = 0;
    const int rc2 = ::get_wch(&next);
    ::nodelay(stdscr, FALSE);
    // Esc Esc stays a plain Esc; a lone Esc, or Esc followed by an unknown function key, also
    // stays a plain Esc.
    if (rc2 == OK) {
      key = control_key(next);
      if (key.code != KeyCode::kEsc) key.modifiers |= kAlt;
    } else if (rc2 == KEY_CODE_YES) {
      if (auto k = function_key(next)) {
        key = *k;
        key.modifiers |= kAlt;
      }
    }
  }
  return TermEvent{TermEvent::Kind::kKeyPress, key};
}

}  // namespace morlith::tui
