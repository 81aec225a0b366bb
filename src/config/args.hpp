// args.hpp
//
// Args: the one settings record of the gateway, and where it comes from.
//
//   - The command line and the MORLITH_ environment variables (cli.cpp):
//     each option takes its value from the command line, else from its
//     variable (a variable set to the empty text counts as given), else from
//     its built-in default. A rejected command line or a request for help
//     ends with an exit status and a text (see CliExit).
//   - The settings file "config.json" (settings_file.cpp): the 27 settings as
//     one JSON object, saved atomically with mode 0600 because it holds API
//     keys, read back strictly (only `cache_max_mb`, which files of earlier
//     versions lack, may be missing), and merged over settings that still
//     hold their built-in defaults.
//
// Example:
//   int main(int argc, char** argv) {
//     Args args = Args::parse(argc, argv);   // may print help and exit
//     args = std::move(args).merge_with_file();
//     (void)args.save_to_file(Args::default_config_path(args.data_dir));
//   }
//
//   // In tests, nothing touches the real process:
//   auto r = Args::try_parse_from({"morlith", "--port", "5000"}, {{"MORLITH_UPSTREAM", ""}});
//   // r->port == 5000, r->upstream == ""
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace morlith {

// The subcommand. None means: serve in the foreground.
enum class CliCommand { kTui, kStart, kStop, kRestart, kStatus, kLogs };

// cli_command_name()
//
// The word of the subcommand on the command line ("tui", "start", ...).
[[nodiscard]] std::string_view cli_command_name(CliCommand c);

// Built-in defaults of the settings that have non-trivial ones.
inline constexpr std::string_view kDefaultUpstream = "https://openrouter.ai/api/v1";
inline constexpr uint16_t kDefaultPort = 4444;
inline constexpr std::string_view kDefaultModelMap = "{}";
inline constexpr std::size_t kDefaultMaxBodyMb = 100;
inline constexpr std::string_view kDefaultVisionModel = "MiniMax-M1";
inline constexpr std::string_view kDefaultVisionEndpoint = "v1/coding_plan/vlm";
inline constexpr std::string_view kDefaultPromptsDir = "prompts";
inline constexpr std::string_view kDefaultDataDir = ".morlith";
inline constexpr uint32_t kDefaultTokenAnomalyPromptMax = 200000;
inline constexpr double kDefaultTokenAnomalySpikeRatio = 5.0;
inline constexpr uint64_t kDefaultTokenAnomalyBurnWindow = 120;
inline constexpr uint32_t kDefaultTokenAnomalyBurnRate = 500000;
inline constexpr std::string_view kDefaultComputerExecutor = "disabled";
inline constexpr uint64_t kDefaultComputerExecutorTimeoutSecs = 30;
inline constexpr uint64_t kDefaultMcpExecutorTimeoutSecs = 30;
inline constexpr std::size_t kDefaultCacheMaxMb = 64;

// How a command-line parse ended without settings: the help was asked for
// (status 0, text for standard output) or the command line was rejected
// (status 2, text for standard error). The texts end with a line break.
struct CliExit {
  int status = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const CliExit&) const = default;
};

// The environment a parse reads: variable name -> value (bytes as they are).
using Environment = std::map<std::string, std::string, std::less<>>;

struct Args {
  // Members in declared order; the 27 settings run from `port` to
  // `cache_max_mb` and are what the settings file holds.
  std::optional<CliCommand> command;
  std::optional<std::string> config;  // settings file to read; empty counts as none
  uint16_t port = kDefaultPort;
  std::string upstream{kDefaultUpstream};
  std::string api_key;
  std::string client_api_key;  // empty: no client authentication
  std::string model_map{kDefaultModelMap};
  std::size_t max_body_mb = kDefaultMaxBodyMb;
  std::string vision_upstream;  // empty: no vision upstream
  std::string vision_api_key;
  std::string vision_model{kDefaultVisionModel};
  std::string vision_endpoint{kDefaultVisionEndpoint};
  bool chinese_thinking = false;
  std::filesystem::path prompts_dir{std::string(kDefaultPromptsDir)};
  std::filesystem::path data_dir{std::string(kDefaultDataDir)};
  uint32_t token_anomaly_prompt_max = kDefaultTokenAnomalyPromptMax;
  double token_anomaly_spike_ratio = kDefaultTokenAnomalySpikeRatio;
  uint64_t token_anomaly_burn_window = kDefaultTokenAnomalyBurnWindow;
  uint32_t token_anomaly_burn_rate = kDefaultTokenAnomalyBurnRate;
  std::string allowed_mcp_servers;
  std::string allowed_computer_displays;
  std::string computer_executor{kDefaultComputerExecutor};
  uint64_t computer_executor_timeout_secs = kDefaultComputerExecutorTimeoutSecs;
  std::string mcp_executor_config;
  uint64_t mcp_executor_timeout_secs = kDefaultMcpExecutorTimeoutSecs;
  std::string playwright_state_dir;
  std::string browser_use_bridge_url;
  std::string browser_use_bridge_command;
  std::size_t cache_max_mb = kDefaultCacheMaxMb;  // request cache's budget; 0: nothing cached
  bool daemon = false;  // the background copy; hidden option "--daemon"

  // --- Command line (cli.cpp) -------------------------------------------

  // try_parse_from()
  //
  // Parses `argv` (argv[0] is the program as started; its file name names
  // the program in usage lines) against `env`. Returns the settings, or the
  // CliExit to end the process with: the help (-h, --help, the "help"
  // subcommand) or a rejection (exact error text, the usage where the
  // parser gives one, and "For more information, try '--help'.").
  // Reads nothing but its arguments. Thread-safe.
  [[nodiscard]] static std::expected<Args, CliExit> try_parse_from(
      const std::vector<std::string>& argv, const Environment& env);

  // parse()
  //
  // The program's entry: try_parse_from() over the real arguments and the
  // process environment; on a CliExit writes its texts to standard output
  // and standard error and ends the process with its status.
  [[nodiscard]] static Args parse(int argc, const char* const* argv);

  // --- Settings file (settings_file.cpp) ----------------------------------

  // default_config_path()
  //
  // `data_dir` / "config.json".
  [[nodiscard]] static std::filesystem::path default_config_path(
      const std::filesystem::path& data_dir);

  // to_file_text()
  //
  // The settings-file text of the 27 settings: two-space indented JSON, keys
  // in declared order, no final line break; a non-finite spike ratio is
  // written as null. Fails with "path contains invalid UTF-8 characters"
  // when a directory setting is not valid UTF-8.
  [[nodiscard]] Result<std::string> to_file_text() const;

  // save_to_file()
  //
  // Creates the parent directory of `path` (and its ancestors) when needed,
  // then replaces the file atomically with to_file_text(), mode 0600 (owner
  // read and write only), also when an older file had a wider mode. When
  // `path` is a symbolic link, the file it points to is rewritten and the
  // link stays.
  // Failure: the error of the directory creation, of the text, of resolving
  // a link, or of the
  // write; the previous file, if any, is then left as it was.
  // Blocking file I/O. Thread-safe (distinct targets; the same target: the
  // last writer wins).
  [[nodiscard]] Result<void> save_to_file(const std::filesystem::path& path) const;

  // load_from_file()
  //
  // Reads a settings file strictly: valid UTF-8, one JSON object holding each
  // of the 27 keys once (other keys skipped, none twice) or an array of
  // their values in declared order. Only `cache_max_mb`, the last, may be
  // left out (of the object or the array), as files of earlier versions
  // are: it then keeps its built-in default. Strings only for text settings, integer
  // literals in range for integer settings, true/false for the flag, any
  // number or null (NaN) for the spike ratio. The result has no `config`,
  // no `command` and `daemon` off.
  // Failure: the cause, for a person to read: the system's text for a file
  // that cannot be read ("No such file or directory (os error 2)"), "stream
  // did not contain valid UTF-8", or the decoder's message with its position
  // ("missing field `port` at line 1 column 14").
  [[nodiscard]] static Result<Args> load_from_file(const std::filesystem::path& path);

  // from_file_text()
  //
  // load_from_file() on text already in memory, with the same failures.
  [[nodiscard]] static Result<Args> from_file_text(std::string_view text);

  // merge_with_file()
  //
  // Lays the settings file over these settings: each setting that still
  // equals its built-in default takes the file's value (chinese_thinking:
  // true stays, false takes the file's; directories compared as paths;
  // the spike ratio within machine epsilon of 5.0). The file is `config`
  // when present and not empty, else default_config_path(data_dir). A file
  // that cannot be loaded changes nothing. Never fails; never writes.
  [[nodiscard]] Args merge_with_file() &&;
  [[nodiscard]] Args merge_with_file() const&;

  bool operator==(const Args&) const = default;
};

// pick_str()
//
// A copy of `from_file` when `current` equals `default_value` byte for byte,
// else a copy of `current`.
[[nodiscard]] std::string pick_str(std::string_view current, std::string_view default_value,
                                   std::string_view from_file);

}  // namespace morlith
