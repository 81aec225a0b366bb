// File: tui/buffer.hpp
//
// The cell buffer the menu draws into: a grid of terminal cells, each
// holding what it shows (one character, plus any zero-width characters
// that follow it) and its colours and attributes. A wide character fills
// its cell and leaves the next one as its continuation. The terminal layer
// (tui/terminal.hpp) flushes a buffer to the screen; tests read it back.
//
// Example:
//   Buffer buf(Rect{0, 0, 20, 2});
//   Style cyan;
//   cyan.fg = kCyan;
//   buf.set_line(0, 0, Line{{Span{"端口", cyan}}, {}}, 20);
//   buf.row_text(0)        -> "端口" followed by 16 spaces
//   buf.at(0, 0).fg        -> kCyan
//
// Colours: the 16 colours of the terminal palette and 24-bit colours.
// A Buffer is a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morlith::tui {

struct Color {
  enum class Kind : std::uint8_t { kDefault, kPalette, kRgb };
  Kind kind = Kind::kDefault;
  std::uint8_t r = 0, g = 0, b = 0;  // kPalette: the index in r

  [[nodiscard]] static constexpr Color palette(std::uint8_t index) {
    return Color{Kind::kPalette, index, 0, 0};
  }
  [[nodiscard]] static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{Kind::kRgb, r, g, b};
  }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// The palette colours by name: "gray" is the normal white (7), "dark gray"
// the bright black (8), "white" the bright white (15).
inline constexpr Color kDefaultColor{};
inline constexpr Color kBlack = Color::palette(0);
inline constexpr Color kRed = Color::palette(1);
inline constexpr Color kGreen = Color::palette(2);
inline constexpr Color kYellow = Color::palette(3);
inline constexpr Color kCyan = Color::palette(6);
inline constexpr Color kGray = Color::palette(7);
inline constexpr Color kDarkGray = Color::palette(8);
inline constexpr Color kWhite = Color::palette(15);

// A style laid over a cell: colours that are set replace the cell's, and
// the attributes that are on are added.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool bold = false;
  bool reversed = false;

  // patched(): this style with `over` laid on top.
  [[nodiscard]] Style patched(const Style& over) const;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Span {
  std::string text;
  Style style;
};

// One line of styled text; `style` lies under every span's own style.
struct Line {
  std::vector<Span> spans;
  Style style;
};

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  [[nodiscard]] std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  [[nodiscard]] std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  [[nodiscard]] bool empty() const { return width == 0 || height == 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
  std::string symbol = " ";  // empty: the second column of a wide character
  Color fg;
  Color bg;
  bool bold = false;
  bool reversed = false;

  void apply(const Style& style);
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  explicit Buffer(Rect area);

  [[nodiscard]] const Rect& area() const { return area_; }
  // at(): the cell at absolute position (x, y), which must lie in area().
  [[nodiscard]] Cell& at(std::uint16_t x, std::uint16_t y);
  [[nodiscard]] const Cell& at(std::uint16_t x, std::uint16_t y) const;

  // set_style(): lays `style` over every cell of `rect` (clipped to area()).
  void set_style(Rect rect, const Style& style);

  // reset(): every cell of `rect` (clipped) becomes an empty cell.
  void reset(Rect rect);

  // set_string()
  //
  // Writes `text` from (x, y) on, at most `max_width` columns and never
  // past the right edge of area(); a wide character that does not fit
  // whole is left out, as is everything after it. Returns the column after
  // the last one written. Control characters are dropped.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           const Style& style, std::size_t max_width);

  // set_line(): lays `line.style` over the columns it writes and writes
  // the spans one after another; returns the column after the last one.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width);

  // row_text(): the symbols of row `y` from the left edge, for tests and
  // logs (continuation cells add nothing).
  [[nodiscard]] std::string row_text(std::uint16_t y) const;

 private:
  void put(std::uint16_t x, std::uint16_t y, std::string symbol, int width, const Style& style);

  Rect area_;
  std::vector<Cell> cells_;
};

// intersection(): the part of `a` that lies inside `b` (empty when none).
[[nodiscard]] Rect intersection(Rect a, Rect b);

}  // namespace morlith::tui
