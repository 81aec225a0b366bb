// provider_entry.hpp
//
// The gateway's provider entry in the Zorov CLI's config.toml, as edits of
// the document text: inject_entry() writes the entry, remove_entry() takes
// it out. Only the keys of the entry change; every other byte of the text
// stays as it was (see toml/editor.hpp). toml++ reads the text before the
// edit and the result after it: a result that does not read back exactly as
// the original plus (or minus) the entry is refused.
//
// The entry:
//   model_provider = "custom"
//   [model_providers.custom] (or inline tables)
//   base_url = "http://127.0.0.1:<port>/v1"
//   name = "custom"
//   requires_openai_auth = false
//   http_headers = { Authorization = "Bearer <client API key>" }  (only with a key)
//   wire_api = "responses"
//
// Example:
//   auto r = inject_entry("", 4444, "", "config.toml");
//   // r->text: model_provider = "custom"
//   //          model_providers = { custom = { base_url = ..., wire_api = "responses" } }
//   auto back = remove_entry(r->text, "config.toml");  // *back == ""
//
// zorov_config.hpp applies these to the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace morlith::zorov_config {

struct Injected {
  std::string text;  // the document with the entry
  bool had_entry = false;  // "model_providers" already held "custom"
  // The TOML text of the "model_provider" value that the entry replaced,
  // when there was one other than "custom" (a table value is not kept).
  std::optional<std::string> replaced_provider;
  bool provider_was_ours = false;  // "model_provider" was already "custom"
};

// inject_entry()
//
// Sets "model_provider" to "custom" (replacing any earlier value) and the
// keys of "model_providers.custom", in that order, each replacing an
// existing value in place or being added; "http_headers.Authorization" only
// when `api_key` is not empty. The entry's "api_key" of older runs is
// deleted, and so is a bearer header when `api_key` is empty (with
// "http_headers" when nothing else is left in it). Other keys of the entry
// stay. A missing "model_providers" or "custom" is created as an inline
// table.
// `source` names the text in parser messages (the file's path).
// Success: the edited text, and whether the "custom" entry existed before.
// Failure (nothing is edited): the parser's message (several lines) when
// `text` is not TOML; an error when "model_providers" or its "custom" entry
// exists but is not a table (say, a string or an array of tables), or when
// the edited text does not read back as intended.
// Thread safety: pure function, safe to call concurrently.
[[nodiscard]] Result<Injected> inject_entry(std::string_view text, std::uint16_t port,
                                            std::string_view api_key, std::string_view source);

// remove_entry()
//
// When "model_provider" is the string "custom": gives it back the value
// `restore` (TOML value text, as in Injected::replaced_provider) in place,
// or deletes it when there is none. Deletes the "custom" entry of
// "model_providers" when that is a table; a "model_providers" left empty is
// deleted too. Other values and other providers are kept.
// Success: the edited text, or nullopt when nothing changed.
// Failure: the parser's message when `text` (or `restore`) is not TOML, or
// an error when the edited text does not read back as intended.
// Thread safety: pure function, safe to call concurrently.
[[nodiscard]] Result<std::optional<std::string>> remove_entry(
    std::string_view text, std::string_view source,
    std::optional<std::string_view> restore = std::nullopt);

// provider_backup_text(), parse_provider_backup()
//
// The small file that keeps a replaced "model_provider" value between
// inject and remove is itself TOML: `model_provider = <value>` and a line
// end. parse_provider_backup() returns the value text of such a file, or
// nothing when the text is not one (unreadable backups are ignored).
// Example: provider_backup_text("\"other\"") == "model_provider = \"other\"\n"
// Thread safety: pure functions, safe to call concurrently.
[[nodiscard]] std::string provider_backup_text(std::string_view value_text);
[[nodiscard]] std::optional<std::string> parse_provider_backup(std::string_view text);

}  // namespace morlith::zorov_config
