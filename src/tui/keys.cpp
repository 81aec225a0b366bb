/*
 * Routes each key to one of three handlers: an open editor comes first, then the confirm screen,
 * then the row list. Handlers change only the TuiAppState passed in. go_to keeps the rule that a
 * screen change puts the highlight back on the first row. Saving is the one path that touches the
 * disk.
 */
#include "tui/keys.hpp"

#include <string>
#include <utility>

namespace morlith::tui {
namespace {

void go_to(TuiAppState& s, TuiScreen screen) {
  s.screen = screen;
  s.selected = 0;
}

void editor_key(const KeyEvent& key, TuiAppState& s) {
  if (key.code == KeyCode::kEsc) {
    s.editing.reset();
    return;
  }
  if (key.code != KeyCode::kEnter) {
    s.editing->editor.input(key);
    return;
  }
  // Text and key are taken out before reset(), which destroys the Editing that holds them.
  const std::string text = s.editing->editor.text();
  const std::string edited = std::move(s.editing->key);
  s.editing.reset();
  // The edit is stored only if its key is a row of the current screen and text_field gives it a
  // string; otherwise the typed text is lost.
  for (const TuiField& row : fields_for_screen(s.screen)) {
    if (row.key != edited) continue;
    if (std::string* field = s.text_field(edited)) *field = text;
    return;
  }
}

void confirm_key(const KeyEvent& key, TuiAppState& s) {
  if (key.is_char(U'y') || key.is_char(U'Y')) {
    // Yes only sets the flag and leaves the screen as it is; keys other than the six listed do
    // nothing.
    s.confirmed = true;
  } else if (key.is_char(U'n') || key.is_char(U'N') || key.code == KeyCode::kEsc) {
    go_to(s, TuiScreen::kMainMenu);
  }
}

void open_editor(const TuiField& row, TuiAppState& s) {
  const std::string* text = s.text_field(row.key);
  // A key with no text store opens no editor.
  if (text == nullptr) return;
  // A stored secret is never put on the screen: its editor starts empty.
  const bool hide = row.kind == TuiFieldKind::kSecret && !text->empty();
  s.editing = Editing{std::string(row.key), TextEditor(hide ? std::string_view() : *text)};
}

void enter_on_row(const TuiField& row, TuiAppState& s) {
  switch (row.kind) {
    case TuiFieldKind::kBool:
      // Only the chinese_thinking flag can flip; any other bool row does nothing.
      if (row.key == "chinese_thinking") s.chinese_thinking = !s.chinese_thinking;
      return;
    case TuiFieldKind::kMenu:
      if (row.label == kSaveRowLabel) {
        save_settings(s);
      } else {
        go_to(s, row.target);
      }
      return;
    default:
      open_editor(row, s);
      return;
  }
}

void list_key(const KeyEvent& key, TuiAppState& s) {
  const std::vector<TuiField> rows = fields_for_screen(s.screen);
  const bool main_menu = s.screen == TuiScreen::kMainMenu;
  if (key.code == KeyCode::kUp || key.is_char(U'k')) {
    if (s.selected > 0) --s.selected;
  } else if (key.code == KeyCode::kDown || key.is_char(U'j')) {
    // Movement stops at the last row, and with no rows neither move changes anything.
    if (s.selected + 1 < rows.size()) ++s.selected;
  } else if (key.is_char(U'q')) {
    if (main_menu) s.quit = true;
  } else if (key.code == KeyCode::kEsc) {
    if (main_menu) {
      s.quit = true;
    } else {
      go_to(s, TuiScreen::kMainMenu);
    }
  } else if (key.code == KeyCode::kEnter) {
    if (s.selected < rows.size()) enter_on_row(rows[s.selected], s);
  }
}

}  // namespace

void save_settings(TuiAppState& state) {
  auto args = state.into_args();
  if (!args) {
    state.status_message = "配置验证失败，请检查参数";
    return;
  }
  const std::filesystem::path path = Args::default_config_path(args->data_dir);
  if (auto saved = args->save_to_file(path); !saved) {
    std::string reason = saved.error().message();
    // Each cause is joined after the message: a message M with causes A and B gives "保存失败: M: A:
    // B".
    for (const std::string& cause : saved.error().causes()) reason += ": " + cause;
    state.status_message = "保存失败: " + reason;
    return;
  }
  state.status_message = "配置已保存到: " + path.native();
}

void handle_key_event(const KeyEvent& key, TuiAppState& state) {
  if (state.editing) {
    editor_key(key, state);
  } else if (state.screen == TuiScreen::kConfirm) {
    confirm_key(key, state);
  } else {
    list_key(key, state);
  }
}

}  // namespace morlith::tui
