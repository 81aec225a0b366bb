// The settings file "config.json": the 27 settings as one JSON object.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "config/args.hpp"
#include "config/text_util.hpp"
#include "json/number_text.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "common/utf8.hpp"

namespace morlith {
namespace {

// The keys in declared order; the order of the written file and of the
// array form.
constexpr std::string_view kKeys[] = {
    "port",
    "upstream",
    "api_key",
    "client_api_key",
    "model_map",
    "max_body_mb",
    "vision_upstream",
    "vision_api_key",
    "vision_model",
    "vision_endpoint",
    "chinese_thinking",
    "prompts_dir",
    "data_dir",
    "token_anomaly_prompt_max",
    "token_anomaly_spike_ratio",
    "token_anomaly_burn_window",
    "token_anomaly_burn_rate",
    "allowed_mcp_servers",
    "allowed_computer_displays",
    "computer_executor",
    "computer_executor_timeout_secs",
    "mcp_executor_config",
    "mcp_executor_timeout_secs",
    "playwright_state_dir",
    "browser_use_bridge_url",
    "browser_use_bridge_command",
    "cache_max_mb",
};
constexpr size_t kKeyCount = std::size(kKeys);
// Adding a setting means changing kKeys, this count, the switch in read_setting and the call
// sequence in to_file_text together, since all of them rely on the same index order.
static_assert(kKeyCount == 27);
// The keys every file holds. Those after them came later: a file written
// before they existed lacks them and reads with their defaults.
constexpr size_t kRequiredKeys = 26;

// The mask sets bits 0 through 25, one per required key index; with kRequiredKeys = 26 it is
// 0x3FFFFFF, which leaves index 26, cache_max_mb, outside it.
constexpr json::RecordShape kShape{"Args", kKeys, kRequiredKeys,
                                   (uint64_t{1} << kRequiredKeys) - 1};

// Reads one setting at the reader's position into `a`.
bool read_setting(json::Reader& r, size_t index, Args& a) {
  // index is the key's position in kKeys, so each case must read the type of the field named at
  // that position.
  switch (index) {
    case 0: {
      uint64_t v;
      if (!r.read_u64(v)) return false;
      // The port is read as a full u64 and narrowed only after a range check, so 70000 fails with
      // "invalid value: integer `70000`, expected u16" instead of wrapping.
      if (v > std::numeric_limits<uint16_t>::max()) {
        return r.fail_custom("invalid value: integer `" + std::to_string(v) + "`, expected u16");
      }
      a.port = static_cast<uint16_t>(v);
      return true;
    }
    case 1: return r.read_string(a.upstream);
    case 2: return r.read_string(a.api_key);
    case 3: return r.read_string(a.client_api_key);
    case 4: return r.read_string(a.model_map);
    case 5: return r.read_usize(a.max_body_mb);
    case 6: return r.read_string(a.vision_upstream);
    case 7: return r.read_string(a.vision_api_key);
    case 8: return r.read_string(a.vision_model);
    case 9: return r.read_string(a.vision_endpoint);
    case 10: return r.read_bool(a.chinese_thinking);
    case 11:
    case 12: {
      std::string text;
      if (!r.read_string(text)) return false;
      (index == 11 ? a.prompts_dir : a.data_dir) = std::filesystem::path(std::move(text));
      return true;
    }
    case 13: return r.read_u32(a.token_anomaly_prompt_max);
    case 14: {
      // null stands for a ratio that is not finite (that is how it is
      // written), so a file the program wrote always reads back.
      bool was_null;
      // Testing for null first sends only non-null values to read_f64. A saved infinity comes back
      // as NaN, because to_file_text writes every non-finite ratio as null.
      if (!r.consume_null(was_null)) return false;
      if (was_null) {
        a.token_anomaly_spike_ratio = std::numeric_limits<double>::quiet_NaN();
        return true;
      }
      return r.read_f64(a.token_anomaly_spike_ratio);
    }
    case 15: return r.read_u64(a.token_anomaly_burn_window);
    case 16: return r.read_u32(a.token_anomaly_burn_rate);
    case 17: return r.read_string(a.allowed_mcp_servers);
    case 18: return r.read_string(a.allowed_computer_displays);
    case 19: return r.read_string(a.computer_executor);
    case 20: return r.read_u64(a.computer_executor_timeout_secs);
    case 21: return r.read_string(a.mcp_executor_config);
    case 22: return r.read_u64(a.mcp_executor_timeout_secs);
    case 23: return r.read_string(a.playwright_state_dir);
    case 24: return r.read_string(a.browser_use_bridge_url);
    case 25: return r.read_string(a.browser_use_bridge_command);
    case 26: return r.read_usize(a.cache_max_mb);
  }
  // Reached only for an index of 27 or more, which no case covers.
  return r.fail_custom("unknown setting");
}

// Path components as the merge compares them: separators collapse, a
// trailing separator disappears, "." is dropped except as the first
// component of a relative path, ".." stays.
std::vector<std::string_view> components(std::string_view p) {
  // Example: "/a//b/./" gives {"/", "a", "b"}, "./x/" gives {".", "x"}, "a/../b" keeps all three
  // parts, "/" gives just {"/"} and "" gives an empty list.
  std::vector<std::string_view> out;
  const bool absolute = p.starts_with('/');
  if (absolute) out.emplace_back("/");
  bool first_segment = true;
  // first_segment forces one pass even for an empty path and marks the only segment where a
  // relative path may keep its ".".
  while (!p.empty() || first_segment) {
    const size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    const bool keep_dot = first_segment && !absolute;
    first_segment = false;
    if (part.empty() || (part == "." && !keep_dot)) continue;
    out.push_back(part);
  }
  return out;
}

bool same_path(const std::filesystem::path& a, std::string_view b) {
  // The comparison is textual only: no file is touched, links are not followed and "a/../b" does
  // not equal "b".
  return components(a.native()) == components(b);
}

}  // namespace

std::filesystem::path Args::default_config_path(const std::filesystem::path& data_dir) {
  return data_dir / "config.json";
}

Result<std::string> Args::to_file_text() const {
  // Only the two path fields are checked here; the remaining text fields go to append_string as
  // they are.
  if (!is_valid_utf8(prompts_dir.native()) ||
      !is_valid_utf8(data_dir.native())) {
    return fail("path contains invalid UTF-8 characters");
  }
  std::string out = "{\n";
  size_t index = 0;
  auto key = [&](std::string_view k) {
    out += "  ";
    json::append_string(out, k);
    out += ": ";
  };
  // next advances index and writes a comma after every entry except the 27th, so the object has no
  // trailing comma.
  auto next = [&] {
    ++index;
    out += index < kKeyCount ? ",\n" : "\n";
  };
  // str and num take the key from kKeys[index], so the calls below must follow kKeys order
  // exactly; a swapped call writes a value under the wrong key.
  auto str = [&](std::string_view s) {
    key(kKeys[index]);
    json::append_string(out, s);
    next();
  };
  auto num = [&](uint64_t v) {
    key(kKeys[index]);
    out += std::to_string(v);
    next();
  };

  num(port);
  str(upstream);
  str(api_key);
  str(client_api_key);
  str(model_map);
  num(max_body_mb);
  str(vision_upstream);
  str(vision_api_key);
  str(vision_model);
  str(vision_endpoint);
  key(kKeys[index]);
  out += chinese_thinking ? "true" : "false";
  next();
  str(prompts_dir.native());
  str(data_dir.native());
  num(token_anomaly_prompt_max);
  key(kKeys[index]);
  if (std::isfinite(token_anomaly_spike_ratio)) {
    json::append_f64(out, token_anomaly_spike_ratio);
  } else {
    out += "null";
  }
  next();
  num(token_anomaly_burn_window);
  num(token_anomaly_burn_rate);
  str(allowed_mcp_servers);
  str(allowed_computer_displays);
  str(computer_executor);
  num(computer_executor_timeout_secs);
  str(mcp_executor_config);
  num(mcp_executor_timeout_secs);
  str(playwright_state_dir);
  str(browser_use_bridge_url);
  str(browser_use_bridge_command);
  num(cache_max_mb);
  out += '}';
  return out;
}

Result<void> Args::save_to_file(const std::filesystem::path& path) const {
  // Missing parent directories are created first; a bare file name has an empty parent and skips
  // this step.
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(Error::from_errno(ec.value())
                                 .context("failed to create directory " + parent.string()));
    }
  }
  // The text is built only after the directories exist, so a path with invalid UTF-8 still leaves
  // them created.
  const std::string text = MORLITH_TRY(to_file_text());
  // A symbolic link stays a link: the file it points to is rewritten.
  std::filesystem::path target = path;
  std::error_code ec;
  // symlink_status does not follow the link, and a path that does not exist yet is written as
  // given. canonical needs the link's final target to exist, so a dangling link fails with "failed
  // to resolve".
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    target = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).context("failed to resolve " + path.string()));
  }
  // The file holds API keys: owner read and write only, whatever it had.
  return write_file_atomic(target, text, mode_t{0600});
}

Result<Args> Args::from_file_text(std::string_view text) {
  // The whole text is checked before parsing, so a bad byte anywhere fails with this message
  // rather than a JSON error.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  json::Reader r(text);
  Args a;
  // decode_record calls read_setting with each key's index, filling one default-constructed Args.
  // Any failure, including one from finish, reports the reader's own error text.
  if (!json::decode_record(r, kShape, [&](size_t i) { return read_setting(r, i, a); }) || !r.finish()) {
    return fail(r.error().to_string());
  }
  return a;
}

Result<Args> Args::load_from_file(const std::filesystem::path& path) {
  const Result<std::string> text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return from_file_text(*text);
}

std::string pick_str(std::string_view current, std::string_view default_value,
                     std::string_view from_file) {
  // The current value wins unless it equals the default, in which case the file's value is taken.
  // Example: current "", default "", file "k" gives "k"; a value set explicitly to the default is
  // also replaced.
  return std::string(current == default_value ? from_file : current);
}

Args Args::merge_with_file() const& {
  Args copy = *this;
  return std::move(copy).merge_with_file();
}

Args Args::merge_with_file() && {
  // An empty config string counts as unset; the fallback uses data_dir as it stands before the
  // merge, not the file's data_dir.
  const std::filesystem::path path = config && !config->empty()
                                         ? std::filesystem::path(*config)
                                         : default_config_path(data_dir);
  Result<Args> file = load_from_file(path);
  // Any load failure, missing file or bad JSON alike, keeps the current settings and drops the
  // error.
  if (!file) return std::move(*this);

  Args out = std::move(*this);
  auto text = [](std::string& mine, std::string_view def, const std::string& theirs) {
    mine = pick_str(mine, def, theirs);
  };
  // number is generic, so one lambda serves each integer width; like text, a field equal to its
  // default takes the file's value.
  auto number = [](auto& mine, auto def, auto theirs) {
    if (mine == def) mine = theirs;
  };
  text(out.upstream, kDefaultUpstream, file->upstream);
  text(out.api_key, "", file->api_key);
  text(out.client_api_key, "", file->client_api_key);
  text(out.model_map, kDefaultModelMap, file->model_map);
  text(out.vision_upstream, "", file->vision_upstream);
  text(out.vision_api_key, "", file->vision_api_key);
  text(out.vision_model, kDefaultVisionModel, file->vision_model);
  text(out.vision_endpoint, kDefaultVisionEndpoint, file->vision_endpoint);
  text(out.allowed_mcp_servers, "", file->allowed_mcp_servers);
  text(out.allowed_computer_displays, "", file->allowed_computer_displays);
  text(out.computer_executor, kDefaultComputerExecutor, file->computer_executor);
  text(out.mcp_executor_config, "", file->mcp_executor_config);
  text(out.playwright_state_dir, "", file->playwright_state_dir);
  text(out.browser_use_bridge_url, "", file->browser_use_bridge_url);
  text(out.browser_use_bridge_command, "", file->browser_use_bridge_command);

  number(out.port, kDefaultPort, file->port);
  number(out.max_body_mb, kDefaultMaxBodyMb, file->max_body_mb);
  number(out.token_anomaly_prompt_max, kDefaultTokenAnomalyPromptMax,
         file->token_anomaly_prompt_max);
  number(out.token_anomaly_burn_window, kDefaultTokenAnomalyBurnWindow,
         file->token_anomaly_burn_window);
  number(out.token_anomaly_burn_rate, kDefaultTokenAnomalyBurnRate,
         file->token_anomaly_burn_rate);
  number(out.computer_executor_timeout_secs, kDefaultComputerExecutorTimeoutSecs,
         file->computer_executor_timeout_secs);
  number(out.mcp_executor_timeout_secs, kDefaultMcpExecutorTimeoutSecs,
         file->mcp_executor_timeout_secs);
  number(out.cache_max_mb, kDefaultCacheMaxMb, file->cache_max_mb);

  // A NaN ratio is never within epsilon of the default, so it stays.
  if (std::fabs(out.token_anomaly_spike_ratio - kDefaultTokenAnomalySpikeRatio) <
      std::numeric_limits<double>::epsilon()) {
    // The test is an absolute difference below about 2.2e-16, so only a ratio essentially equal to
    // the default is replaced, possibly by the file's NaN.
    out.token_anomaly_spike_ratio = file->token_anomaly_spike_ratio;
  }
  // false is treated as unset, so the file can switch this on, but a true from the caller is never
  // turned off.
  if (!out.chinese_thinking) out.chinese_thinking = file->chinese_thinking;
  // same_path lets spellings with a trailing slash or doubled separators still count as the
  // default.
  if (same_path(out.prompts_dir, kDefaultPromptsDir)) out.prompts_dir = file->prompts_dir;
  if (same_path(out.data_dir, kDefaultDataDir)) out.data_dir = file->data_dir;
  return out;
}

}  // namespace morlith
