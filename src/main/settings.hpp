// File: main/settings.hpp
//
// The start-up checks of the settings before serving: the settings file
// merged in and saved back, the diagnostics logged, the model map read, the
// upstream URLs checked.
//
// Example:
//   args = settle_settings(std::move(args));
//   log_diagnostics(args);                               // never stops the start-up
//   ModelMap map = model_map_or_empty(args.model_map);   // logs a bad map
//   boost::urls::url upstream = MORLITH_TRY(validate_upstream(args.upstream));
//   log.info("upstream {}", display_url(upstream));
//
// All of it runs on the main thread before serving; the functions are
// thread-safe apart from the file work noted on settle_settings().
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "common/error.hpp"
#include "config/args.hpp"

namespace morlith::startup {

// Client model name -> upstream model name.
using ModelMap = std::map<std::string, std::string>;

// settle_settings()
//
// Merges the settings file into `args` (Args::merge_with_file) and writes
// the result to "config.json" in the merged data directory. A config.json
// that exists there but does not load as a settings file is kept as it is
// (it may hold the user's keys) and a WARN line says so; a failed write is
// ignored. Never fails. Blocking file I/O.
[[nodiscard]] Args settle_settings(Args args);

// log_diagnostics()
//
// Runs the settings diagnostics (validate/validate.hpp) and logs each
// finding in their order: an error at ERROR as "配置诊断 [错误]: <message>",
// a warning at WARN as "配置诊断 [警告]: <message>", each followed by the
// field category=<word>. Never fails. Blocking: probes and file work.
void log_diagnostics(const Args& args);

// warn_missing_token_tables()
//
// When the tokenizer's package directory (tokenizer::Registry::shared_place)
// holds no encoders, logs one WARN line naming every folder looked in:
// token counts are then estimates. Never fails. Reads the file system.
void warn_missing_token_tables();

// parse_model_map()
//
// The map of a JSON object whose values are all strings; otherwise the JSON
// reader's message, e.g. "invalid type: sequence, expected a map at line 1
// column 0".
[[nodiscard]] std::expected<ModelMap, std::string> parse_model_map(std::string_view text);

// model_map_or_empty()
//
// parse_model_map(), logging ERROR "Failed to parse MORLITH_MODEL_MAP: <message>"
// and giving an empty map on failure; then logs INFO "model map: N entries".
[[nodiscard]] ModelMap model_map_or_empty(std::string_view text);

// validate_upstream()
//
// The URL of `text` without its trailing "/" characters (however many),
// normalised (scheme and host in lower case, dot segments removed, an empty
// path written as "/"). Fails with the URL
// parser's message, "upstream URL scheme must be http or https, got: <scheme>"
// or "upstream URL must have a host".
[[nodiscard]] Result<boost::urls::url> validate_upstream(std::string_view text);

// display_url()
//
// `url` as text without its user name and password, for log lines.
[[nodiscard]] std::string display_url(const boost::urls::url_view_base& url);

// display_url_text()
//
// The same for a URL held as text; a text that does not parse is shown as
// "<invalid URL>" so that nothing in it can leak.
[[nodiscard]] std::string display_url_text(std::string_view text);

}  // namespace morlith::startup
