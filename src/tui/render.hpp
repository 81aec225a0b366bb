// File: tui/render.hpp
//
// Draws one whole frame of the menu from its state into a cell buffer: a
// header (name, title, the settings file), the body of the current screen
// (a row list with a help line, the quick-check report, or the confirmation
// summary), a footer (hints and the mode, or the one-shot status line) and,
// while a setting is edited, the editor popup in the middle. Secrets show as
// "********" in the lists and as one "*" per character in the editor.
//
// Example:
//   Buffer frame(Rect{0, 0, 80, 24});
//   render(frame, state, probe_playwright);
//   terminal.draw(frame);
//
// Only reads the state; on the quick-check screen it runs the checks anew
// (tui/checks.hpp). One thread at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/checks.hpp"
#include "tui/state.hpp"
#include "tui/widgets.hpp"

namespace morlith::tui {

// render(): draws the frame into the whole of `frame`.
void render(Buffer& frame, const TuiAppState& state, const PlaywrightProbe& probe);

// build_rows()
//
// The list items of `rows`: marker ("▸" on the highlighted row), the label
// padded to `label_width` columns, bold, and the row's value ("→" for menu
// rows, "********" or nothing for secrets, get_field_value otherwise); the
// highlighted item has the background RGB(50, 50, 60).
[[nodiscard]] std::vector<ListItem> build_rows(const std::vector<TuiField>& rows,
                                               const TuiAppState& state, std::size_t label_width);

}  // namespace morlith::tui
