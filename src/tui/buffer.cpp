/*
 * Keeps a grid of terminal cells in row-major order and writes styled text into it. Style::patched
 * and Cell::apply share one merge rule: a colour that is set replaces the old one, and an
 * attribute that is on stays on. Text flows set_line → set_string → put. set_line merges the line
 * style under each span, set_string decodes and measures each character, and put stores one
 * character while keeping wide-character pairs whole.
 */
#include "tui/buffer.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "tui/text_width.hpp"

namespace morlith::tui {

Style Style::patched(const Style& over) const {
  Style out = *this;
  if (over.fg) out.fg = over.fg;
  if (over.bg) out.bg = over.bg;
  out.bold = bold || over.bold;
  out.reversed = reversed || over.reversed;
  return out;
}

void Cell::apply(const Style& style) {
  if (style.fg) fg = *style.fg;
  if (style.bg) bg = *style.bg;
  bold = bold || style.bold;
  reversed = reversed || style.reversed;
}

Rect intersection(Rect a, Rect b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
  // Rectangles that do not overlap give a zero-size rect at the clipped corner, so the loops in
  // set_style and reset run zero times.
  if (x1 <= x0 || y1 <= y0) return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), 0, 0};
  return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0),
              static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)};
}

Buffer::Buffer(Rect area)
    : area_(area), cells_(static_cast<std::size_t>(area.width) * area.height) {}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  // Offsets are relative to the area's origin: for area {2, 1, 10, 3}, at(4, 2) is index 1 * 10 +
  // 2 = 12. Nothing here checks the range.
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

void Buffer::set_style(Rect rect, const Style& style) {
  rect = intersection(rect, area_);
  for (std::uint16_t y = rect.y; y < rect.bottom(); ++y) {
    for (std::uint16_t x = rect.x; x < rect.right(); ++x) at(x, y).apply(style);
  }
}

void Buffer::reset(Rect rect) {
  rect = intersection(rect, area_);
  for (std::uint16_t y = rect.y; y < rect.bottom(); ++y) {
    for (std::uint16_t x = rect.x; x < rect.right(); ++x) at(x, y) = Cell{};
  }
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string symbol, int width,
                 const Style& style) {
  // Writing over half of a wide character blanks its other half.
  Cell& cell = at(x, y);
  if (cell.symbol.empty() && x > area_.x) at(static_cast<std::uint16_t>(x - 1), y).symbol = " ";
  const std::uint16_t after = static_cast<std::uint16_t>(x + width);
  // If the column just past the new character is a continuation, its wide character is being
  // partly overwritten, so that column becomes a plain space.
  if (after < area_.right() && at(after, y).symbol.empty()) at(after, y).symbol = " ";
  cell.symbol = std::move(symbol);
  cell.apply(style);
  // The continuation column takes the same style, so both halves look alike; set_string's width
  // limit keeps x + 1 inside the area.
  if (width == 2) {
    Cell& next = at(static_cast<std::uint16_t>(x + 1), y);
    next.symbol.clear();
    next.apply(style);
  }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::size_t max_width) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  const std::size_t limit =
      std::min<std::size_t>(static_cast<std::size_t>(x) + max_width, area_.right());
  std::uint16_t col = x;
  std::uint16_t last = x;  // the cell of the last character written
  bool wrote = false;
  for (char32_t c : decode_utf8(text)) {
    const int w = char_width(c);
    // Zero-width characters below U+0300 are dropped. From U+0300 on they join the symbol of the
    // last written cell, and they are dropped when nothing has been written yet.
    if (w == 0) {
      if (c >= 0x300 && wrote) append_utf8(at(last, y).symbol, c);  // a combining mark joins its base
      continue;
    }
    // Example: with limit 12 and col 11, a width-2 character needs 13 columns, so writing stops
    // and 11 is returned.
    if (col + static_cast<std::size_t>(w) > limit) break;
    std::string symbol;
    append_utf8(symbol, c);
    put(col, y, std::move(symbol), w, style);
    last = col;
    wrote = true;
    col = static_cast<std::uint16_t>(col + w);
  }
  return col;
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::size_t max_width) {
  std::uint16_t col = x;
  for (const Span& span : line.spans) {
    // Each span gets what is left of max_width: with 10 allowed and 4 used by the first span, the
    // second gets 6.
    const std::size_t used = static_cast<std::size_t>(col - x);
    if (used >= max_width) break;
    col = set_string(col, y, span.text, line.style.patched(span.style), max_width - used);
  }
  return col;
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
  return out;
}

}  // namespace morlith::tui
