/*
 * Turns the raw executor settings into a LocalExecutorConfig. The computer keyword is trimmed,
 * lowercased and mapped to one of three backends. The MCP text is taken as inline JSON or read
 * from a file, parsed, and each entry converted by McpServerConfig::from_value. from_value drives
 * the readers below by field index, so kFields, read_field's switch and the array form share one
 * field order. A reader reports failure as a non-empty message string: from_value returns that
 * string unchanged, and from_raw wraps it as an Error with context.
 */
#include "executor/config.hpp"

#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"

namespace morlith {
namespace {

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return "invalid type: " + json::describe_value(found) + ", expected " + std::string(expected);
}

// Field readers over an untyped value; each returns an error message or "".
std::string read_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

// Clearing first drops any earlier contents. Each element is read into a fresh slot appended by
// emplace_back, and the first non-string element stops the loop with its invalid-type message.
std::string read_args(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  for (const auto& e : v) {
    if (auto err = read_text(e, out.emplace_back()); !err.empty()) return err;
  }
  return {};
}

// Each key of the JSON object becomes a map key whose value must be a string; for example, {"A":
// 1} fails with the invalid-type message for 1.
std::string read_env(const json::Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  out.clear();
  for (const auto& [k, e] : v.items()) {
    if (auto err = read_text(e, out[k]); !err.empty()) return err;
  }
  return {};
}

// A JSON null means no working directory. Any other value must be a string, read into a string
// that emplace has just constructed.
std::string read_cwd(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return read_text(v, out.emplace());
}

std::string read_flag(const json::Value& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

// Index i is both the position in kFields and the position in the array form. Index 5, and
// anything past it, falls to read_flag; the array form never passes more than six values.
std::string read_field(std::size_t i, const json::Value& v, McpServerConfig& c) {
  switch (i) {
    case 0: return read_text(v, c.label);
    case 1: return read_text(v, c.command);
    case 2: return read_args(v, c.args);
    case 3: return read_env(v, c.env);
    case 4: return read_cwd(v, c.cwd);
    default: return read_flag(v, c.read_only);
  }
}

// The order must match read_field's switch. The first two entries, label and command, are the
// required ones in the object form.
constexpr std::string_view kFields[] = {"label", "command", "args", "env", "cwd", "read_only"};

}  // namespace

std::expected<McpServerConfig, std::string> McpServerConfig::from_value(const json::Value& v) {
  McpServerConfig c;
  if (v.is_object()) {
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      auto it = v.find(kFields[i]);
      if (it == v.end()) {
        // Only label and command are required. Keys are checked in kFields order, so {"command":
        // "x"} fails with "missing field `label`". Keys outside kFields are never looked up, so
        // they are ignored.
        if (i < 2) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
        continue;
      }
      if (auto err = read_field(i, *it, c); !err.empty()) return std::unexpected(err);
    }
    return c;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    // ["a"] fails here with "invalid length 1, ...". Fields past the end of a shorter array keep
    // their defaults, so read_only stays true.
    if (n < 2) return std::unexpected("invalid length " + std::to_string(n) + ", expected struct McpServerConfig with 6 elements");
    if (n > 6) return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < n; ++i) {
      if (auto err = read_field(i, v[i], c); !err.empty()) return std::unexpected(err);
    }
    return c;
  }
  return std::unexpected(invalid_type(v, "struct McpServerConfig"));
}

// Disabled breaks out of the switch to the shared return, which also covers any value outside the
// three enumerators.
std::string_view backend_name(ComputerExecutorBackend backend) {
  switch (backend) {
    case ComputerExecutorBackend::Playwright: return "playwright";
    case ComputerExecutorBackend::BrowserUse: return "browser-use";
    case ComputerExecutorBackend::Disabled: break;
  }
  return "disabled";
}

// The temporary std::string is needed because the map's comparator only takes its key type. The
// pointer refers into servers and lives as long as that map entry.
const McpServerConfig* McpExecutorConfig::get_server(std::string_view label) const {
  auto it = servers.find(std::string(label));
  return it == servers.end() ? nullptr : &it->second;
}

Result<LocalExecutorConfig> LocalExecutorConfig::from_raw(std::string_view computer_executor,
                                                          std::uint64_t computer_executor_timeout_secs,
                                                          std::string_view mcp_executor_config,
                                                          std::uint64_t mcp_executor_timeout_secs) {
  LocalExecutorConfig cfg;
  // " Playwright " becomes "playwright". An empty keyword, or one that is blank after trimming,
  // selects Disabled. The error message quotes the normalised keyword, not the raw text.
  const std::string keyword = to_ascii_lower(trim_unicode_whitespace(computer_executor));
  if (keyword.empty() || keyword == "off" || keyword == "none" || keyword == "disabled") {
    cfg.computer.backend = ComputerExecutorBackend::Disabled;
  } else if (keyword == "playwright") {
    cfg.computer.backend = ComputerExecutorBackend::Playwright;
  } else if (keyword == "browser-use" || keyword == "browser_use" || keyword == "browseruse") {
    cfg.computer.backend = ComputerExecutorBackend::BrowserUse;
  } else {
    return std::unexpected(Error("unsupported computer executor backend '" + keyword +
                                 "', expected disabled/playwright/browser-use"));
  }
  cfg.computer.timeout_secs = computer_executor_timeout_secs;
  cfg.mcp.timeout_secs = mcp_executor_timeout_secs;

  const std::string_view text = trim_unicode_whitespace(mcp_executor_config);
  // With no MCP text the settings still keep both time-outs but name no servers.
  if (text.empty()) return cfg;
  std::string json_text;
  // Only the first character decides: "{" or "[" means inline JSON, and anything else is used
  // whole as a file path.
  if (text.front() == '{' || text.front() == '[') {
    json_text = text;
  } else {
    auto content = read_utf8_file(std::string(text));
    if (!content) {
      return std::unexpected(std::move(content).error().context("failed to read MCP executor config from " +
                                                                std::string(text)));
    }
    json_text = std::move(*content);
  }
  auto parsed = json::parse(json_text);
  if (!parsed) {
    return std::unexpected(Error(parsed.error().to_string()).context("failed to parse MCP executor config JSON"));
  }

  // Rejects a label or command that is empty or only whitespace. insert_or_assign lets a later
  // record with the same label replace an earlier one. The label is copied out first so that the
  // key does not depend on the record that is moved into the map.
  auto store = [&](McpServerConfig record) -> std::optional<Error> {
    if (trim_unicode_whitespace(record.label).empty()) return Error("MCP server label cannot be empty");
    if (trim_unicode_whitespace(record.command).empty()) {
      return Error("MCP server '" + record.label + "' command cannot be empty");
    }
    std::string label = record.label;
    cfg.mcp.servers.insert_or_assign(std::move(label), std::move(record));
    return std::nullopt;
  };
  // Any failing entry returns at once, so no configuration is produced and the records stored
  // before it are dropped with cfg.
  if (parsed->is_object()) {
    for (const auto& [key, value] : parsed->items()) {
      auto record = McpServerConfig::from_value(value);
      if (!record) return std::unexpected(Error(record.error()).context("invalid MCP server config"));
      // Only an exactly empty label takes the key. {"fs": {"label": "", "command": "npx"}} is
      // stored under "fs", while a whitespace-only label is kept and then rejected by store.
      if (record->label.empty()) record->label = key;
      if (auto err = store(std::move(*record))) return std::unexpected(std::move(*err));
    }
  } else if (parsed->is_array()) {
    // Array entries have no key to fall back on, so each one must carry a non-blank label of its
    // own.
    for (const auto& value : *parsed) {
      auto record = McpServerConfig::from_value(value);
      if (!record) return std::unexpected(Error(record.error()).context("invalid MCP server config"));
      if (auto err = store(std::move(*record))) return std::unexpected(std::move(*err));
    }
  } else {
    return std::unexpected(Error("MCP executor config must be a JSON object or array"));
  }
  return cfg;
}

}  // namespace morlith
