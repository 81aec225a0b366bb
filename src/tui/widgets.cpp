/*
 * Draws boxes, lists and wrapped paragraphs into a Buffer and computes sub-rectangles for layout.
 * Every drawing function first clips its area to the buffer and returns when that is empty, then
 * writes cells through the Buffer's set_style, set_string and set_line. Paragraphs take two
 * stages: glyphs_of splits each styled line into one glyph per visible character, and wrap cuts
 * those glyphs into rows that draw_paragraph writes one per screen row.
 */
#include "tui/widgets.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "tui/text_width.hpp"

namespace morlith::tui {

Rect block_inner(Rect area, std::uint8_t borders) {
  // Works in int so that removing borders from an area 0 or 1 wide goes negative and clamps to 0
  // instead of wrapping; x and y are held at the far edge.
  int x = area.x, y = area.y, w = area.width, h = area.height;
  if (borders & kBorderLeft) ++x, --w;
  if (borders & kBorderRight) --w;
  if (borders & kBorderTop) ++y, --h;
  if (borders & kBorderBottom) --h;
  return Rect{static_cast<std::uint16_t>(std::min<int>(x, area.right())),
              static_cast<std::uint16_t>(std::min<int>(y, area.bottom())),
              static_cast<std::uint16_t>(std::max(w, 0)), static_cast<std::uint16_t>(std::max(h, 0))};
}

void draw_block(Buffer& buf, Rect area, const Block& block) {
  area = intersection(area, buf.area());
  if (area.empty()) return;
  // The style goes first, so the borders and title are drawn over it.
  buf.set_style(area, block.style);
  const Style& bs = block.border_style;
  const std::uint16_t last_x = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t last_y = static_cast<std::uint16_t>(area.bottom() - 1);
  if (block.borders & kBorderTop) {
    for (std::uint16_t x = area.x; x <= last_x; ++x) buf.set_string(x, area.y, "─", bs, 1);
  }
  if (block.borders & kBorderBottom) {
    for (std::uint16_t x = area.x; x <= last_x; ++x) buf.set_string(x, last_y, "─", bs, 1);
  }
  if (block.borders & kBorderLeft) {
    for (std::uint16_t y = area.y; y <= last_y; ++y) buf.set_string(area.x, y, "│", bs, 1);
  }
  if (block.borders & kBorderRight) {
    for (std::uint16_t y = area.y; y <= last_y; ++y) buf.set_string(last_x, y, "│", bs, 1);
  }
  // Corners are drawn after the edges and replace them, and only where both adjoining borders are
  // present.
  auto corner = [&](std::uint8_t need, std::uint16_t x, std::uint16_t y, const char* glyph) {
    if ((block.borders & need) == need) buf.set_string(x, y, glyph, bs, 1);
  };
  corner(kBorderTop | kBorderLeft, area.x, area.y, "┌");
  corner(kBorderTop | kBorderRight, last_x, area.y, "┐");
  corner(kBorderBottom | kBorderLeft, area.x, last_y, "└");
  corner(kBorderBottom | kBorderRight, last_x, last_y, "┘");
  if (!block.title.spans.empty() && (block.borders & kBorderTop) && area.width > 2) {
    const int lead = (block.borders & kBorderLeft) ? 1 : 0;
    const int trail = (block.borders & kBorderRight) ? 1 : 0;
    // The title starts after the left corner and stops before the right one, e.g. a box 20 wide
    // with both sides leaves 18 columns.
    const int room = area.width - lead - trail;
    if (room > 0) {
      buf.set_line(static_cast<std::uint16_t>(area.x + lead), area.y, block.title,
                   static_cast<std::size_t>(room));
    }
  }
}

void draw_list(Buffer& buf, Rect area, const std::vector<ListItem>& items,
               std::optional<std::size_t> selected) {
  area = intersection(area, buf.area());
  if (area.empty()) return;
  std::size_t offset = 0;
  // Scrolls only when the selection lies below the first page, putting it on the last row:
  // selected 12 in 5 rows gives offset 8, showing rows 8 to 12.
  if (selected && *selected < items.size() && *selected >= area.height) {
    offset = *selected - area.height + 1;
  }
  for (std::size_t i = offset; i < items.size() && i - offset < area.height; ++i) {
    const auto y = static_cast<std::uint16_t>(area.y + (i - offset));
    buf.set_style(Rect{area.x, y, area.width, 1}, items[i].style);
    buf.set_line(area.x, y, items[i].line, area.width);
  }
}

namespace {

// One character of a styled line, ready for wrapping.
struct Glyph {
  std::string text;
  Style style;
  int width;
  bool space;
};

std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> out;
  for (const Span& span : line.spans) {
    const Style style = line.style.patched(span.style);
    for (char32_t c : decode_utf8(span.text)) {
      const int w = char_width(c);
      // Zero-width characters from U+0300 up join the previous glyph as combining marks; other
      // zero-width ones, such as controls, are dropped.
      if (w == 0 && !out.empty() && c >= 0x300) {
        append_utf8(out.back().text, c);
        continue;
      }
      if (w == 0) continue;
      std::string text;
      append_utf8(text, c);
      // Spaces mark the possible break points for wrap.
      out.push_back(Glyph{std::move(text), style, w, c == U' ' || c == U'\t' || c == U'\u3000'});
    }
  }
  return out;
}

// Cuts one line's glyphs into rows of at most `width` columns.
std::vector<std::vector<Glyph>> wrap(std::vector<Glyph> glyphs, int width) {
  std::vector<std::vector<Glyph>> rows;
  std::size_t i = 0;
  bool first = true;
  // A do-while, so an empty line still yields one empty row.
  do {
    if (!first) {
      while (i < glyphs.size() && glyphs[i].space) ++i;  // trim continuation rows
      if (i == glyphs.size()) break;
    }
    int used = 0;
    std::size_t end = i;
    std::optional<std::size_t> last_space;  // a break after a word, not in the indentation
    bool word_seen = false;
    while (end < glyphs.size() && used + glyphs[end].width <= width) {
      // Spaces before any word are indentation and are not break points.
      if (!glyphs[end].space) word_seen = true;
      else if (word_seen) last_space = end;
      used += glyphs[end].width;
      ++end;
    }
    if (end < glyphs.size()) {
      // At width 5, "ab cd ef" fills "ab cd" and the next glyph is a space, so the row ends there.
      // "abc defg" fills "abc d", so the row is cut back to "abc " after its last space.
      if (glyphs[end].space && word_seen) {
        // The break falls on white space: the row ends here.
      } else if (last_space && *last_space > i) {
        end = *last_space + 1;
      } else if (end == i) {
        end = i + 1;  // a glyph wider than the whole row
      }
    }
    rows.emplace_back(glyphs.begin() + static_cast<std::ptrdiff_t>(i),
                      glyphs.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
    first = false;
  } while (i < glyphs.size());
  return rows;
}

}  // namespace

void draw_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines) {
  area = intersection(area, buf.area());
  if (area.empty()) return;
  std::uint16_t y = area.y;
  for (const Line& line : lines) {
    for (const auto& row : wrap(glyphs_of(line), area.width)) {
      if (y >= area.bottom()) return;
      std::uint16_t x = area.x;
      for (const Glyph& g : row) {
        // Each glyph starts at the x the previous set_string returned, limited to the columns left
        // before the right edge.
        x = buf.set_string(x, y, g.text, g.style, static_cast<std::size_t>(area.right() - x));
      }
      ++y;
    }
  }
}

RowSplit split_rows(Rect area, std::uint16_t top, std::uint16_t bottom) {
  // The top is taken first, then the bottom from what is left: height 10 with top 3 and bottom 9
  // gives top 3, middle 0 and bottom 7.
  const std::uint16_t t = std::min(top, area.height);
  const std::uint16_t b = std::min<std::uint16_t>(bottom, static_cast<std::uint16_t>(area.height - t));
  const std::uint16_t m = static_cast<std::uint16_t>(area.height - t - b);
  RowSplit s;
  s.top = Rect{area.x, area.y, area.width, t};
  s.middle = Rect{area.x, static_cast<std::uint16_t>(area.y + t), area.width, m};
  s.bottom = Rect{area.x, static_cast<std::uint16_t>(area.y + t + m), area.width, b};
  return s;
}

namespace {

// The middle `percent` % of a length, with the parts before and after it
// each rounded to the nearest cell.
std::pair<std::uint16_t, std::uint16_t> middle_part(std::uint16_t length, unsigned percent) {
  // At length 80 and 60 %, side is 20, before is (1600 + 50) / 100 = 16 and size is 48; size is
  // capped to what remains after before.
  const unsigned side = (100 - percent) / 2;
  const auto before = static_cast<std::uint16_t>((length * side + 50) / 100);
  const auto size = static_cast<std::uint16_t>((length * percent + 50) / 100);
  return {before, std::min<std::uint16_t>(size, static_cast<std::uint16_t>(length - before))};
}

}  // namespace

Rect centered_rect(Rect area, unsigned percent_x, unsigned percent_y) {
  // Rows and columns are worked out independently.
  const auto [top, height] = middle_part(area.height, percent_y);
  const auto [left, width] = middle_part(area.width, percent_x);
  return Rect{static_cast<std::uint16_t>(area.x + left), static_cast<std::uint16_t>(area.y + top),
              width, height};
}

}  // namespace morlith::tui
