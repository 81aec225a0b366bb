/*
 * Turns the raw settings into what serving needs, and each helper is called on its own by the
 * start-up code. settle_settings() merges the settings file into the arguments first, so a data
 * directory taken from that file decides where config.json lives; it then writes the merged
 * settings back unless the file there already holds exactly that text or is not a valid settings
 * file. The model map is parsed from JSON and falls back to an empty map. The upstream URL is
 * checked and normalised with Boost.URL, and display_url() strips user information before a URL
 * reaches a log line.
 */
#include "main/settings.hpp"

#include <cctype>
#include <fstream>
#include <sstream>
#include <charconv>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/reader.hpp"
#include "main/log.hpp"
#include "tokenizer/registry.hpp"
#include "validate/validate.hpp"

namespace morlith::startup {
namespace {

// True when `text` starts with a URL scheme and its colon.
bool has_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  // Reached when no colon comes before the text ends, e.g. "example.com".
  return false;
}

// True when `target` is a regular file of mode 0600 that holds exactly the
// text that saving `args` would write.
bool already_saved(const Args& args, const std::filesystem::path& target) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink at the target never counts as saved.
  const auto status = std::filesystem::symlink_status(target, ec);
  // Masking with perms::all ignores setuid, setgid and sticky bits; any mode other than exactly
  // 0600, such as 0644, means the file must be written again.
  if (ec || status.type() != std::filesystem::file_type::regular ||
      (status.permissions() & std::filesystem::perms::all) !=
          (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)) {
    return false;
  }
  // If the settings cannot be turned into text, this reports "not saved" and save_to_file()
  // decides what happens.
  auto text = args.to_file_text();
  if (!text) return false;
  std::ifstream in(target, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  // This is a byte-for-byte comparison, so a single differing byte, even a trailing newline,
  // causes a rewrite.
  return buf.str() == *text;
}

}  // namespace

Args settle_settings(Args args) {
  Args merged = std::move(args).merge_with_file();
  const std::filesystem::path target = Args::default_config_path(merged.data_dir);
  std::error_code ec;
  // An error from exists() counts as "missing", so start-up goes on to save the file.
  if (std::filesystem::exists(target, ec)) {
    if (const Result<Args> current = Args::load_from_file(target); !current) {
      log().warn("{} exists but is not a valid settings file ({}); keeping it unchanged", target.string(),
                 current.error().message());
      return merged;
    }
  }
  if (already_saved(merged, target)) return merged;  // spares the synced rewrite
  (void)merged.save_to_file(target);  // a failed save does not stop the start-up
  return merged;
}

void log_diagnostics(const Args& args) {
  // Findings are logged in the order validate() returns them, and errors are only logged, never
  // returned.
  for (const validate::Diagnostic& d : validate::validate(args)) {
    if (d.is_error) {
      log().error("配置诊断 [错误]: {} category={}", d.message, d.category);
    } else {
      log().warn("配置诊断 [警告]: {} category={}", d.message, d.category);
    }
  }
}

void warn_missing_token_tables() {
  const tokenizer::PackagePlace& place = tokenizer::Registry::shared_place();
  if (place.found) return;
  std::vector<std::string> looked;
  for (const std::filesystem::path& dir : place.looked) looked.push_back(dir.string());
  log().warn("未找到 BPE 词表 (tiktoken encoders)，查找位置: {}——输入 token 数将按字符数 ÷ 4 估算",
             fmt::join(looked, ", "));
}

std::expected<ModelMap, std::string> parse_model_map(std::string_view text) {
  json::Reader reader(text);
  ModelMap map;
  // Both reading the object and finish() must succeed, and the reader's error describes whichever
  // step failed.
  if (!reader.read_string_map(map) || !reader.finish()) {
    return std::unexpected(reader.error().to_string());
  }
  return map;
}

// On failure the count is still logged, as "model map: 0 entries".
ModelMap model_map_or_empty(std::string_view text) {
  auto parsed = parse_model_map(text);
  ModelMap map;
  if (parsed) {
    map = std::move(*parsed);
  } else {
    log().error("Failed to parse MORLITH_MODEL_MAP: {}", parsed.error());
  }
  log().info("model map: {} entries", map.size());
  return map;
}

Result<boost::urls::url> validate_upstream(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);  // however many
  // This runs before parsing, so text without a scheme gets this message rather than the parser's.
  if (!has_scheme(text)) return fail("relative URL without a base");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    // Any '[' in the text that fails to parse is reported as an IPv6 problem.
    if (text.find('[') != std::string_view::npos) return fail("invalid IPv6 address");
    return fail("invalid URL syntax");
  }
  boost::urls::url url = *parsed;
  url.normalize();
  const std::string scheme(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return fail("upstream URL scheme must be http or https, got: " + scheme);
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return fail("upstream URL must have a host");
  }
  if (url.has_port()) {
    const std::string_view port = url.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("invalid port number");
    }
  }
  if (url.encoded_path().empty()) {
    // Built as text: Boost 1.81's set_path("/") writes "/./" here.
    std::string text_with_root = fmt::format("{}://{}/", url.scheme(), url.encoded_authority());
    if (url.has_query()) text_with_root += "?" + std::string(url.encoded_query());
    if (url.has_fragment()) text_with_root += "#" + std::string(url.encoded_fragment());
    auto reparsed = boost::urls::parse_uri(text_with_root);
    if (!reparsed) return fail("invalid URL syntax");
    url = *reparsed;
  }
  return url;
}

std::string display_url(const boost::urls::url_view_base& url) {
  // The caller's URL is copied, so it keeps its user information.
  boost::urls::url copy(url);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

std::string display_url_text(std::string_view text) {
  // A relative reference such as "/x" also parses and is shown as it is.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return "<invalid URL>";
  return display_url(*parsed);
}

}  // namespace morlith::startup
