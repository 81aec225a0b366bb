// File: executor/config.hpp
//
// The executor settings, built once at start-up and read-only afterwards:
// which local MCP servers tool calls may start (by label), which backend
// carries out computer-use actions, and the time-out of each.
//
// Example:
//   auto cfg = LocalExecutorConfig::from_raw("playwright", 30,
//       R"({"fs": {"label": "", "command": "npx", "args": ["-y", "srv"]}})", 60);
//   cfg->mcp.get_server("fs")->command;   // "npx"
//
// The MCP configuration is inline JSON (first character "{" or "["), the
// path of a JSON file, or empty. Failures are error values whose outermost
// message names the case ("invalid MCP server config", ...), with the
// reader's message as cause where there is one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "json/value.hpp"

namespace morlith {

class McpRunner;
class ComputerRunner;
namespace upstream {
class Client;
}

struct McpServerConfig {
  std::string label;
  std::string command;
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::optional<std::string> cwd{};
  bool read_only = true;

  // from_value()
  //
  // Reads a record from an object (the six keys; missing label or command
  // fail with "missing field `...`", wrong JSON types with the invalid-type
  // message) or from an array of two to six values in field order.
  [[nodiscard]] static std::expected<McpServerConfig, std::string> from_value(const json::Value& v);

  bool operator==(const McpServerConfig&) const = default;
};

enum class ComputerExecutorBackend { Disabled, Playwright, BrowserUse };

// "disabled", "playwright" or "browser-use".
[[nodiscard]] std::string_view backend_name(ComputerExecutorBackend backend);

struct McpExecutorConfig {
  std::uint64_t timeout_secs = 0;  // 0 acts as 1 s where applied
  std::map<std::string, McpServerConfig> servers;
  // Runs one call on a freshly started server; null means the stdio client
  // (executor/stdio_client.hpp). Tests put a fake here.
  std::shared_ptr<McpRunner> runner;

  // get_server(): the record whose label equals `label` byte for byte.
  [[nodiscard]] const McpServerConfig* get_server(std::string_view label) const;
};

struct ComputerExecutorConfig {
  std::uint64_t timeout_secs = 0;  // 0 acts as 1 s where applied
  ComputerExecutorBackend backend = ComputerExecutorBackend::Disabled;
  // Carries out one action; null means the built-in backends
  // (executor/computer.hpp). Tests put a fake here.
  std::shared_ptr<ComputerRunner> runner;
  // The client of the HTTP bridge: the shared upstream client, set at
  // start-up. Without one the HTTP bridge cannot be called.
  std::shared_ptr<upstream::Client> http;
};

struct LocalExecutorConfig {
  McpExecutorConfig mcp;
  ComputerExecutorConfig computer;

  // from_raw()
  //
  // Builds the settings from the backend keyword, the computer time-out,
  // the MCP configuration text and the MCP time-out (see the file block).
  [[nodiscard]] static Result<LocalExecutorConfig> from_raw(std::string_view computer_executor,
                                                            std::uint64_t computer_executor_timeout_secs,
                                                            std::string_view mcp_executor_config,
                                                            std::uint64_t mcp_executor_timeout_secs);
};

}  // namespace morlith
