// File: main/env.hpp
//
// The environment the program starts with: one ".env" file, the legacy
// TALMERE_ variable names, and the home directory under which relative
// data and prompts directories live.
//
//   - load_dotenv(): tries, in order, the ".env" in the working directory or
//     its nearest parent that has one, "$HOME/.morlith/.env", and the ".env"
//     beside the executable; the first file that reads and parses wins.
//     A variable that is already set is never replaced.
//   - copy_legacy_variables(): TALMERE_<NAME> fills MORLITH_<NAME> for the
//     nineteen settings that had the older prefix, when MORLITH_<NAME> is
//     unset (an empty value counts as set).
//   - join_home(): a relative data or prompts directory is taken under HOME.
//
// Example:
//   ProcessEnv env;
//   (void)load_dotenv(dotenv_places(env), env);
//   copy_legacy_variables(env);
//   Args args = Args::parse(argc, argv);
//   join_home(args, env);
//   ...                                   // the settings file or the menu
//   export_computer_settings(args, env);
//
// Everything here runs once at start, before other threads exist; the
// process environment is not guarded otherwise.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/args.hpp"

namespace morlith::startup {

// Reading and setting variables: the process environment, or a map in tests.
class EnvAccess {
 public:
  virtual ~EnvAccess() = default;
  // get(): the value (bytes as they are), or nullopt when unset.
  [[nodiscard]] virtual std::optional<std::string> get(const std::string& name) const = 0;
  // set(): sets or replaces the variable.
  virtual void set(const std::string& name, const std::string& value) = 0;
};

class ProcessEnv final : public EnvAccess {
 public:
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
};

class MapEnv final : public EnvAccess {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
  [[nodiscard]] const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

// parse_dotenv()
//
// The assignments of a ".env" text, in order: "NAME=value" lines, with an
// optional "export " in front; blank lines and lines starting with '#' are
// skipped. A value is unquoted (trimmed, cut at " #"), single-quoted
// (literal) or double-quoted (escapes \n \r \t \" \\ \$); quoted values may
// span lines. In unquoted and double-quoted values "$NAME" and "${NAME}"
// expand to the variable's value in `env`, else to the value assigned
// earlier in the same text, else to nothing.
// Fails (nullopt) on a malformed line, an unterminated quote or text that is
// not UTF-8; then nothing of the text counts.
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> parse_dotenv(
    std::string_view text, const EnvAccess& env);

// The places tried for the ".env" file; a missing one is skipped.
struct DotenvPlaces {
  std::filesystem::path working_dir;                // searched upwards
  std::optional<std::filesystem::path> home;        // HOME, when set and UTF-8
  std::optional<std::filesystem::path> exe_dir;     // the executable's directory
};

// dotenv_places()
//
// The working directory, HOME (when set and valid UTF-8) and the directory
// of /proc/self/exe (when it can be read).
[[nodiscard]] DotenvPlaces dotenv_places(const EnvAccess& env);

// find_upwards()
//
// `dir`/`name` or the same name in the nearest parent directory that holds
// a regular file of that name; nullopt when none does.
[[nodiscard]] std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& dir,
                                                                std::string_view name);

// load_dotenv()
//
// Loads the first of the three files that can be read and parsed, setting
// each of its variables that `env` does not hold yet. Returns the file
// loaded, or nullopt when none could be (silently: a missing, unreadable
// or malformed file just moves on to the next place).
std::optional<std::filesystem::path> load_dotenv(const DotenvPlaces& places, EnvAccess& env);

// The nineteen settings whose variables also exist under the prefix
// "TALMERE_", in the order they are copied.
inline constexpr std::array<std::string_view, 19> kLegacySuffixes = {
    "PORT",
    "UPSTREAM",
    "API_KEY",
    "CLIENT_API_KEY",
    "MODEL_MAP",
    "MAX_BODY_MB",
    "VISION_UPSTREAM",
    "VISION_API_KEY",
    "VISION_MODEL",
    "VISION_ENDPOINT",
    "CHINESE_THINKING",
    "PROMPTS_DIR",
    "DATA_DIR",
    "TOKEN_ANOMALY_PROMPT_MAX",
    "TOKEN_ANOMALY_SPIKE_RATIO",
    "TOKEN_ANOMALY_BURN_WINDOW",
    "TOKEN_ANOMALY_BURN_RATE",
    "ALLOWED_MCP_SERVERS",
    "ALLOWED_COMPUTER_DISPLAYS",
};

// copy_legacy_variables()
//
// For each suffix: when MORLITH_<suffix> is unset or not valid UTF-8 and
// TALMERE_<suffix> holds valid UTF-8, sets MORLITH_<suffix> to it.
void copy_legacy_variables(EnvAccess& env);

// join_home()
//
// Replaces a relative `data_dir`, then a relative `prompts_dir`, by HOME
// joined with it, when HOME is set and valid UTF-8. Absolute directories,
// and everything when HOME is unset, stay as they are.
void join_home(Args& args, const EnvAccess& env);

// export_computer_settings()
//
// Sets MORLITH_BROWSER_USE_BRIDGE_URL, MORLITH_BROWSER_USE_BRIDGE_COMMAND
// and MORLITH_PLAYWRIGHT_STATE_DIR from their settings, each only when its
// setting is not empty: the computer executor and the Playwright script
// read these variables at every action, so the final settings (option,
// settings file or menu) must be there. A setting left empty keeps whatever
// the variable holds.
void export_computer_settings(const Args& args, EnvAccess& env);

}  // namespace morlith::startup
