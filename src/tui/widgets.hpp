// File: tui/widgets.hpp
//
// The few widgets the menu draws with, all into a Buffer: a block (borders,
// a title and a background), a list with one highlighted item that stays in
// view, a paragraph that wraps long lines, and the layout helpers that cut
// an area into parts.
//
// Example:
//   Block block;
//   block.borders = kAllBorders;
//   block.title = Line{{Span{"主菜单", {}}}, {}};
//   draw_block(buf, area, block);
//   draw_list(buf, block_inner(area, block.borders), items, selected);
//
// Pure drawing; one thread at a time per buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tui/buffer.hpp"

namespace morlith::tui {

inline constexpr std::uint8_t kBorderTop = 1;
inline constexpr std::uint8_t kBorderBottom = 2;
inline constexpr std::uint8_t kBorderLeft = 4;
inline constexpr std::uint8_t kBorderRight = 8;
inline constexpr std::uint8_t kAllBorders = 15;

struct Block {
  std::uint8_t borders = 0;
  Style border_style;
  Line title;                 // drawn on the top border, one column in; none when empty
  Style style;                // laid over the whole area (e.g. a background)
};

// block_inner(): `area` less the rows and columns the borders take.
[[nodiscard]] Rect block_inner(Rect area, std::uint8_t borders);

// draw_block(): lays the block's style over `area`, draws its borders and
// its title (cut at the right corner).
void draw_block(Buffer& buf, Rect area, const Block& block);

struct ListItem {
  Line line;
  Style style;  // laid over the item's whole row
};

// draw_list()
//
// One item per row from the top of `area`. When `selected` names an item,
// the list scrolls just far enough for it to be in view. Lines longer than
// the area are cut at its right edge.
void draw_list(Buffer& buf, Rect area, const std::vector<ListItem>& items,
               std::optional<std::size_t> selected);

// draw_paragraph()
//
// The lines from the top of `area`. A line wider than the area wraps at its
// last white space that fits (or, with none, after the last character that
// fits); white space at the start of a continuation row is dropped, while
// a line's own indentation stays. Rows below the area are not drawn.
void draw_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines);

// split_rows()
//
// Cuts `area` into a top of `top` rows, a bottom of `bottom` rows and the
// middle that remains; when the area is too short, the middle goes first,
// then the bottom.
struct RowSplit {
  Rect top, middle, bottom;
};
[[nodiscard]] RowSplit split_rows(Rect area, std::uint16_t top, std::uint16_t bottom);

// centered_rect(): the middle `percent_y` % of the rows of `area` and,
// within them, the middle `percent_x` % of the columns (rounded to cells).
[[nodiscard]] Rect centered_rect(Rect area, unsigned percent_x, unsigned percent_y);

}  // namespace morlith::tui
