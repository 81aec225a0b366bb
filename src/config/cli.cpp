// The command line: one table row per option, a small left-to-right parser,
// the help text and the error texts.
//
// The contract is exact (an empty variable counts as given, flags from the
// environment accept exactly "true"/"false", fixed error texts, exit status 2
// for a rejection and 0 for help), so the parser is our own rather than a
// general-purpose library's.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/args.hpp"
#include "config/setting_numbers.hpp"
#include "config/text_util.hpp"
#include "common/utf8.hpp"

// Turns the argument vector and environment variables into an Args value, or into a CliExit
// carrying help text or an error message with an exit status. A constant table of option rows
// links each long option to its variable, its help text and a pointer to the Args member it fills.
// The member's type selects the conversion in apply. Parser::run walks the arguments once from
// left to right: it holds an option that awaits its value in pending_, records each occurrence in
// given_ to refuse repeats, and stops at the first subcommand word. Variables then fill the
// options not named on the line, and a missing value is reported last. Args::parse gathers the
// process environment, prints the outcome of a failed parse and exits with its status.
extern char** environ;

namespace morlith {

// Gives the word that selects each subcommand. find_command and the help texts match and print
// these same words, so renaming one here renames the command.
std::string_view cli_command_name(CliCommand c) {
  switch (c) {
    case CliCommand::kTui: return "tui";
    case CliCommand::kStart: return "start";
    case CliCommand::kStop: return "stop";
    case CliCommand::kRestart: return "restart";
    case CliCommand::kStatus: return "status";
    case CliCommand::kLogs: return "logs";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

namespace {

using config_detail::jaro;

// Used as the program name in usage lines when argv[0] yields no file name.
constexpr std::string_view kProgramName = "morlith";
constexpr std::string_view kAbout = "Responses API <-> Chat Completions bridge";
// Under the about line of the main help: where the settings stay.
constexpr std::string_view kSettingsNote =
    "Settings are saved to config.json in the data directory (by default\n"
    "~/.morlith/config.json) and read again at the next start; an option or\n"
    "MORLITH_ variable set to other than its default wins over the saved value.";
constexpr std::string_view kHelpHelp = "Print help";
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";
// Ten spaces: the column where an option's details start on the line under the option, and where
// indent_continuations aligns the later lines of multi-line help.
constexpr std::string_view kNextLineIndent = "          ";  // help under its option

// --- The table --------------------------------------------------------------

// The member a row fills; its type decides the conversion.
using Field = std::variant<std::optional<std::string> Args::*,  // text, may be absent
                           std::string Args::*,                 // text
                           std::filesystem::path Args::*,       // path: non-empty
                           uint16_t Args::*,                    // signed literal in range
                           uint32_t Args::*,                    // signed literal in range
                           uint64_t Args::*,                    // unsigned literal
                           double Args::*,                      // float literal
                           bool Args::*>;                       // flag
// The two named members are filled through the uint64_t alternative of Field, which works only
// when size_t is that same type; elsewhere compilation stops here.
static_assert(std::is_same_v<std::size_t, uint64_t>,
              "max_body_mb and cache_max_mb are filled as u64");

// Rows are matched by long name and listed in help in table order. A row's address within kOptions
// is also its index into the parser's given_ array.
struct OptionRow {
  std::string_view name;        // long name, without "--"
  std::string_view value_name;  // shown as <VALUE_NAME>; empty for flags
  std::string_view env;         // variable; empty when none
  // Absent for options with no default to show; flags never show it even when it is set.
  std::optional<std::string_view> default_text;  // shown in the help
  std::string_view help;
  // A member pointer into Args. The alternative it holds decides both the conversion in apply and
  // whether the option is a flag that takes no value.
  Field field;
  bool hidden = false;      // accepted, never listed
  bool secret_env = false;  // the help shows the variable's name, never its value
};

// Rows use positional initializers, so the two trailing booleans are hidden and secret_env, in
// that order. Table order is also the order of the help listing and of apply_environment, which
// decides which bad variable gets reported when several are bad. Rows with an empty value_name
// hold bool fields. The daemon row has no variable and can be set only as --daemon.
const OptionRow kOptions[] = {
    {"config", "CONFIG", "MORLITH_CONFIG", std::nullopt,
     "配置文件路径 (JSON 格式)，TUI 模式下自动加载", &Args::config},
    {"port", "PORT", "MORLITH_PORT", "4444", "", &Args::port},
    {"upstream", "UPSTREAM", "MORLITH_UPSTREAM", kDefaultUpstream, "", &Args::upstream},
    {"api-key", "API_KEY", "MORLITH_API_KEY", "", "", &Args::api_key, false, true},
    {"client-api-key", "CLIENT_API_KEY", "MORLITH_CLIENT_API_KEY", "",
     "客户端调用所需的 Bearer token。为空则禁用本地认证。", &Args::client_api_key, false, true},
    {"model-map", "MODEL_MAP", "MORLITH_MODEL_MAP", "{}", "", &Args::model_map},
    {"max-body-mb", "MAX_BODY_MB", "MORLITH_MAX_BODY_MB", "100", "", &Args::max_body_mb},
    {"vision-upstream", "VISION_UPSTREAM", "MORLITH_VISION_UPSTREAM", "", "",
     &Args::vision_upstream},
    {"vision-api-key", "VISION_API_KEY", "MORLITH_VISION_API_KEY", "", "", &Args::vision_api_key,
     false, true},
    {"vision-model", "VISION_MODEL", "MORLITH_VISION_MODEL", "MiniMax-M1", "",
     &Args::vision_model},
    {"vision-endpoint", "VISION_ENDPOINT", "MORLITH_VISION_ENDPOINT", "v1/coding_plan/vlm", "",
     &Args::vision_endpoint},
    {"chinese-thinking", "", "MORLITH_CHINESE_THINKING", "false", "", &Args::chinese_thinking},
    {"prompts-dir", "PROMPTS_DIR", "MORLITH_PROMPTS_DIR", "prompts", "", &Args::prompts_dir},
    {"data-dir", "DATA_DIR", "MORLITH_DATA_DIR", ".morlith", "", &Args::data_dir},
    {"token-anomaly-prompt-max", "TOKEN_ANOMALY_PROMPT_MAX", "MORLITH_TOKEN_ANOMALY_PROMPT_MAX",
     "200000", "Token 异常检测：最大提示词 token 数 (0 禁用)。", &Args::token_anomaly_prompt_max},
    {"token-anomaly-spike-ratio", "TOKEN_ANOMALY_SPIKE_RATIO",
     "MORLITH_TOKEN_ANOMALY_SPIKE_RATIO", "5.0",
     "Token 异常检测：相对滑动平均的飙升比率阈值 (0 禁用)。", &Args::token_anomaly_spike_ratio},
    {"token-anomaly-burn-window", "TOKEN_ANOMALY_BURN_WINDOW",
     "MORLITH_TOKEN_ANOMALY_BURN_WINDOW", "120", "Token 异常检测：燃烧速率统计窗口 (秒)。",
     &Args::token_anomaly_burn_window},
    {"token-anomaly-burn-rate", "TOKEN_ANOMALY_BURN_RATE", "MORLITH_TOKEN_ANOMALY_BURN_RATE",
     "500000", "Token 异常检测：燃烧速率告警阈值 (tokens/分钟, 0 禁用)。",
     &Args::token_anomaly_burn_rate},
    {"allowed-mcp-servers", "ALLOWED_MCP_SERVERS", "MORLITH_ALLOWED_MCP_SERVERS", "",
     "可选的 MCP 服务器白名单 (逗号分隔: server_label/server_url/name)。",
     &Args::allowed_mcp_servers},
    {"allowed-computer-displays", "ALLOWED_COMPUTER_DISPLAYS",
     "MORLITH_ALLOWED_COMPUTER_DISPLAYS", "", "可选的 computer_use 显示器/环境白名单 (逗号分隔)。",
     &Args::allowed_computer_displays},
    {"computer-executor", "COMPUTER_EXECUTOR", "MORLITH_COMPUTER_EXECUTOR", "disabled",
     "computer_use 本地执行器后端：disabled/playwright/browser-use。", &Args::computer_executor},
    {"computer-executor-timeout-secs", "COMPUTER_EXECUTOR_TIMEOUT_SECS",
     "MORLITH_COMPUTER_EXECUTOR_TIMEOUT_SECS", "30", "computer_use 本地执行器单步超时秒数。",
     &Args::computer_executor_timeout_secs},
    {"mcp-executor-config", "MCP_EXECUTOR_CONFIG", "MORLITH_MCP_EXECUTOR_CONFIG", "",
     "MCP 本地执行器配置。可传 JSON 对象/数组，或 JSON 文件路径。", &Args::mcp_executor_config,
     false, true},
    {"mcp-executor-timeout-secs", "MCP_EXECUTOR_TIMEOUT_SECS", "MORLITH_MCP_EXECUTOR_TIMEOUT_SECS",
     "30", "MCP 本地执行器单次工具调用超时秒数。", &Args::mcp_executor_timeout_secs},
    {"playwright-state-dir", "PLAYWRIGHT_STATE_DIR", "MORLITH_PLAYWRIGHT_STATE_DIR", "",
     "Playwright 后端的持久化浏览器状态目录；设置后按 display 复用 cookies/localStorage 和上次 URL。",
     &Args::playwright_state_dir},
    {"browser-use-bridge-url", "BROWSER_USE_BRIDGE_URL", "MORLITH_BROWSER_USE_BRIDGE_URL", "",
     "browser-use 后端 HTTP bridge 地址；接收 {call_id, display, action} 并返回 JSON output。",
     &Args::browser_use_bridge_url, false, true},
    {"browser-use-bridge-command", "BROWSER_USE_BRIDGE_COMMAND",
     "MORLITH_BROWSER_USE_BRIDGE_COMMAND", "",
     "browser-use 后端命令 bridge；通过 MORLITH_COMPUTER_ACTION 环境变量接收 JSON 并向 stdout 输出 JSON。",
     &Args::browser_use_bridge_command, false, true},
    {"cache-max-mb", "CACHE_MAX_MB", "MORLITH_CACHE_MAX_MB", "64",
     "请求缓存的内存上限 (MiB)，另有 128 条的上限；超过上限的单个回答不缓存，0 禁用缓存。",
     &Args::cache_max_mb},
    {"daemon", "", "", std::nullopt, "后台守护模式（内部使用）", &Args::daemon, true},
};
// Sizes Parser::given_. The assertion forces this count to be revisited whenever a row is added or
// removed.
constexpr size_t kOptionCount = std::size(kOptions);
static_assert(kOptionCount == 29);

struct CommandRow {
  CliCommand command;
  std::string_view about;
};
// Order of the Commands section in the main help.
const CommandRow kCommands[] = {
    {CliCommand::kTui, "启动中文 TUI 交互配置菜单"}, {CliCommand::kStart, "后台启动服务"},
    {CliCommand::kStop, "停止后台服务"},              {CliCommand::kRestart, "重启后台服务"},
    {CliCommand::kStatus, "查看服务运行状态"},        {CliCommand::kLogs, "查看服务日志"},
};

// A flag takes no value on the command line: --name=value is rejected, and the bare option sets
// the member to true.
bool is_flag(const OptionRow& row) { return std::holds_alternative<bool Args::*>(row.field); }

// "--port <PORT>", "--chinese-thinking": the option as help and errors name it.
std::string display(const OptionRow& row) {
  // Flags get no placeholder, so "--chinese-thinking" but "--port <PORT>".
  std::string out = "--";
  out += row.name;
  if (!is_flag(row)) {
    out += " <";
    out += row.value_name;
    out += '>';
  }
  return out;
}

// Linear search by exact long name without the leading dashes. "help" has no row, so callers
// handle it before or alongside this lookup.
const OptionRow* find_option(std::string_view name) {
  for (const OptionRow& row : kOptions) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Matches the word exactly against the names from cli_command_name. "help" has no row and is
// handled by the parser separately.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kCommands) {
    if (cli_command_name(row.command) == name) return &row;
  }
  return nullptr;
}

// The best candidate whose similarity exceeds 0.7; on a tie the later one.
std::optional<std::string> did_you_mean(std::string_view bad,
                                        const std::vector<std::string_view>& candidates) {
  std::optional<std::string> best;
  // The search starts at the threshold and accepts score >= best, so a later candidate with an
  // equal score replaces an earlier one. The strict > 0.7 keeps a score of exactly 0.7 from
  // counting. With no candidate above it, the result stays empty.
  double best_score = 0.7;
  for (std::string_view c : candidates) {
    const double score = jaro(bad, c);
    if (score > 0.7 && score >= best_score) {
      best_score = score;
      best = std::string(c);
    }
  }
  return best;
}

// --- Errors -----------------------------------------------------------------

struct Rejection {
  std::string message;             // after "error: "
  std::string tips;                // lines after the message, each starting "\n"
  std::optional<std::string> usage;  // after "Usage: "
};

// Example: message "x" with one tip and usage "morlith start" renders "error: x", a blank line, "
// tip: ...", a blank line, "Usage: morlith start", a blank line and the closing hint.
std::string render(const Rejection& r) {
  std::string out = "error: " + r.message + r.tips;
  if (r.usage) out += "\n\nUsage: " + *r.usage;
  out += "\n\nFor more information, try '--help'.\n";
  return out;
}

// Callers prepend another "\n", which leaves a blank line between the message and the tip.
std::string tip(std::string_view text) { return fmt::format("\n  tip: {}", text); }

// --- Conversions ------------------------------------------------------------

// Why a value does not convert (the text after "invalid value ... for ...: "),
// or that it is missing.
struct ConversionFailure {
  // kReason carries its text in reason. The other kinds leave reason empty and get fixed messages
  // from conversion_rejection.
  enum Kind { kReason, kEmptyValue, kInvalidUtf8, kPossibleValues } kind;
  std::string reason;
};

// The integer reading of the settings: an optional sign, then decimal digits.
std::expected<int64_t, std::string> parse_i64(std::string_view s) {
  // An empty string and a lone sign are both rejected, and no spaces, separators or other bases
  // are accepted.
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) return std::unexpected("invalid digit found in string");
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const int d = c - '0';
    if (!negative) {
      // Checked before multiplying, so v never overflows. With d = 7 the bound is
      // (9223372036854775807 - 7) / 10 = 922337203685477580, so v may still grow to exactly
      // INT64_MAX. With d = 8 the bound drops to 922337203685477579, and that same v is rejected.
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      v = v * 10 + d;
    } else {
      // Negatives are built downward so INT64_MIN itself is reachable, and the division truncates
      // toward zero. With d = 8 the bound is -922337203685477580, so v = -922337203685477580
      // becomes INT64_MIN. With d = 9 the bound is -922337203685477579, and that v is rejected.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      v = v * 10 - d;
    }
  }
  return v;
}

// Converts `text` into the member of `row`. A flag reaches here only with
// the text of its variable, which must be exactly "true" or "false".
std::expected<void, ConversionFailure> apply(const OptionRow& row, Args& args,
                                             std::string_view text) {
  using F = ConversionFailure;
  // Each branch is chosen at compile time from the member's type. Args is written only after the
  // text passes every check, so a failure leaves the member as it was.
  return std::visit(
      [&](auto member) -> std::expected<void, ConversionFailure> {
        using M = std::remove_reference_t<decltype(args.*member)>;
        if constexpr (std::is_same_v<M, std::filesystem::path>) {
          // Paths reject empty text, both from "--data-dir=" and from an empty variable. They skip
          // the UTF-8 check.
          if (text.empty()) return std::unexpected(F{F::kEmptyValue, {}});
          args.*member = std::filesystem::path(std::string(text));
          return {};
        } else if constexpr (std::is_same_v<M, bool>) {
          // Only these exact lowercase words are accepted; "1", "yes" or "True" give
          // kPossibleValues.
          if (text == "true") {
            args.*member = true;
          } else if (text == "false") {
            args.*member = false;
          } else {
            return std::unexpected(F{F::kPossibleValues, {}});
          }
          return {};
        } else {
          // Text and number values are checked for UTF-8 first, so invalid bytes in a number
          // report invalid UTF-8 rather than a parse error.
          if (!is_valid_utf8(text)) return std::unexpected(F{F::kInvalidUtf8, {}});
          if constexpr (std::is_same_v<M, std::string> ||
                        std::is_same_v<M, std::optional<std::string>>) {
            // Empty text is stored as given: an optional member becomes engaged with an empty
            // string rather than staying absent.
            args.*member = std::string(text);
            return {};
          } else if constexpr (std::is_same_v<M, uint16_t> || std::is_same_v<M, uint32_t>) {
            // Parsed as a wide signed value and range-checked afterwards, so a sign is allowed but
            // negatives fail. For a uint16_t member, "+80" stores 80, "-1" fails with "-1 is not
            // in 0..=65535", and "65536" fails the same way.
            auto v = parse_i64(text);
            if (!v) return std::unexpected(F{F::kReason, v.error()});
            constexpr auto kMax = static_cast<int64_t>(std::numeric_limits<M>::max());
            if (*v < 0 || *v > kMax) {
              return std::unexpected(F{F::kReason, fmt::format("{} is not in 0..={}", *v, kMax)});
            }
            args.*member = static_cast<M>(*v);
            return {};
          } else if constexpr (std::is_same_v<M, uint64_t>) {
            // The 64-bit and floating-point members use the shared setting parsers, whose error
            // text becomes the reason.
            auto v = parse_setting_u64(text);
            if (!v) return std::unexpected(F{F::kReason, v.error()});
            args.*member = *v;
            return {};
          } else {
            static_assert(std::is_same_v<M, double>);
            auto v = parse_setting_f64(text);
            if (!v) return std::unexpected(F{F::kReason, v.error()});
            args.*member = *v;
            return {};
          }
        }
      },
      row.field);
}

// --- Help -------------------------------------------------------------------

// Text after a line break continues under the help column.
std::string indent_continuations(std::string_view text) {
  std::string out;
  // Example: "a\nb" becomes "a", a newline, ten spaces, then "b".
  for (char c : text) {
    out += c;
    if (c == '\n') out += kNextLineIndent;
  }
  return out;
}

// Builds the text under an option: its help, then "[env: NAME=value]" with the variable's current
// value ("[env: NAME=]" when unset), then "[default: ...]". Secret rows show only "[env: NAME]".
// With empty help, the brackets start the line with no leading space.
std::string option_details(const OptionRow& row, const Environment& env) {
  std::string spec;
  if (!row.env.empty()) {
    spec += "[env: ";
    spec += row.env;
    if (!row.secret_env) {
      spec += '=';
      if (auto it = env.find(row.env); it != env.end()) spec += lossy_utf8(it->second);
    }
    spec += ']';
  }
  // Flags show no default, even though their rows carry one.
  if (row.default_text && !is_flag(row)) {
    if (!spec.empty()) spec += ' ';
    spec += "[default: ";
    spec += *row.default_text;
    spec += ']';
  }
  std::string out(row.help);
  if (!out.empty() && !spec.empty()) out += ' ';
  out += spec;
  return out;
}

// Takes env because option_details prints the current variable values. Each visible option sits on
// its own line indented six spaces, with its details on the next line at the ten-space column.
// --help comes last, and the hidden daemon row is skipped.
std::string main_help(std::string_view bin, const Environment& env) {
  std::string out;
  out += kAbout;
  out += "\n\n";
  out += kSettingsNote;
  out += fmt::format("\n\nUsage: {} [OPTIONS] [COMMAND]\n\nCommands:\n", bin);
  for (const CommandRow& c : kCommands) {
    // Names are left-aligned in nine columns, so "restart" (seven characters) is followed by two
    // spaces before its description.
    out += fmt::format("  {:<9}{}\n", cli_command_name(c.command), c.about);
  }
  out += fmt::format("  {:<9}{}\n", "help", kHelpCommandAbout);
  out += "\nOptions:\n";
  for (const OptionRow& row : kOptions) {
    if (row.hidden) continue;
    out += "      ";
    out += display(row);
    out += '\n';
    out += kNextLineIndent;
    out += indent_continuations(option_details(row, env));
    out += '\n';
  }
  out += "  -h, --help\n";
  out += kNextLineIndent;
  out += kHelpHelp;
  out += '\n';
  return out;
}

// Lists only -h/--help, because command_arguments accepts nothing else after a subcommand.
std::string command_help(std::string_view bin, const CommandRow& c) {
  return fmt::format("{}\n\nUsage: {} {}\n\nOptions:\n  -h, --help  {}\n", c.about, bin,
                     cli_command_name(c.command), kHelpHelp);
}

std::string help_command_help(std::string_view bin) {
  return fmt::format(
      "{}\n\nUsage: {} help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the "
      "subcommand(s)\n",
      kHelpCommandAbout, bin);
}

// --- The parser -------------------------------------------------------------

CliExit help_exit(std::string text) { return CliExit{0, std::move(text), {}}; }
// Status 2, with the rendered error in the last member, which help_exit leaves empty. help_exit
// uses status 0 and fills the middle member.
CliExit reject(const Rejection& r) { return CliExit{2, {}, render(r)}; }

// Accumulates its state in members during run, so each object parses one command line. It keeps
// references to argv and env; try_parse_from builds and runs it within a single expression.
class Parser {
 public:
  // The program name shown in usage and help is the last component of argv[0], so
  // "/usr/local/bin/morlith" gives "morlith". An empty argv, or an argv[0] with no file name,
  // keeps kProgramName. run skips index 0.
  Parser(const std::vector<std::string>& argv, const Environment& env) : argv_(argv), env_(env) {
    if (!argv.empty()) {
      const std::string file = std::filesystem::path(argv[0]).filename().string();
      if (!file.empty()) bin_ = file;
    }
  }

  // The first problem found in left-to-right order wins. The exception is a missing value, which
  // is reported only after every argument and variable has been checked.
  std::expected<Args, CliExit> run() {
    size_t i = 1;
    bool trailing = false;
    for (; i < argv_.size(); ++i) {
      const std::string& arg = argv_[i];
      // After "--", any further argument is rejected, even one that looks like a value.
      if (trailing) return std::unexpected(reject(unexpected_argument(arg, full_usage())));

      // A lone "-" is not an option, so it can serve as a value or, failing that, as a subcommand
      // word.
      const bool looks_like_option = arg.size() > 1 && arg[0] == '-';
      // A pending option takes the next argument only if that argument does not start with "-".
      // "--port 80" stores 80, but in "--port -5" the port is left without a value and "-5" is
      // read as a short option.
      if (pending_ && !looks_like_option) {
        // The value of the option before.
        const OptionRow& row = *pending_;
        pending_ = nullptr;
        if (auto r = take_value(row, arg); !r) return std::unexpected(r.error());
        continue;
      }
      // "--" first settles a pending option as missing, so "--port --" ends with a missing-value
      // error for the port unless another rejection comes first.
      if (arg == "--") {
        if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        trailing = true;
        continue;
      }
      if (arg.starts_with("--")) {
        if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        if (auto r = long_option(arg); !r) return std::unexpected(r.error());
        // Help is shown as soon as --help is read. Arguments before it have already been checked,
        // later ones are never looked at, and a pending or missing value does not block it.
        if (help_) return std::unexpected(help_exit(main_help(bin_, env_)));
        continue;
      }
      if (looks_like_option) {
        if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        // Any short argument whose second character is 'h', such as "-h" or "-hx", shows the main
        // help. Every other short form is rejected, naming only its first letter.
        if (arg[1] == 'h') return std::unexpected(help_exit(main_help(bin_, env_)));
        return std::unexpected(
            reject(unexpected_argument(fmt::format("-{}", arg[1]), smart_usage())));
      }
      // A word: the subcommand.
      if (arg == "help") return std::unexpected(help_command(i + 1));
      const CommandRow* command = find_command(arg);
      if (command == nullptr) return std::unexpected(reject(unknown_command(arg)));
      args_.command = command->command;
      if (auto r = command_arguments(*command, i + 1); !r) return std::unexpected(r.error());
      // command_arguments consumes every word after the subcommand, so global options must come
      // before it.
      break;
    }
    // An option at the very end of argv is still pending here and is settled as missing.
    if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
    // Variables are applied before missing values are reported, so a bad variable is reported in
    // place of a missing value. Variables never fill an option named on the line, even one whose
    // value is missing.
    if (auto r = apply_environment(); !r) return std::unexpected(r.error());
    // Only the first missing option is named, in the order found: with "--port --upstream", the
    // port is named.
    if (!missing_.empty()) {
      return std::unexpected(reject(Rejection{
          fmt::format("a value is required for '{}' but none was supplied", display(*missing_[0])),
          {},
          std::nullopt}));
    }
    return std::move(args_);
  }

 private:
  // Pointer arithmetic on kOptions, valid only for rows taken from that array, which is where
  // find_option and the table loops get them.
  size_t index_of(const OptionRow& row) const { return static_cast<size_t>(&row - kOptions); }

  std::string full_usage() const { return bin_ + " [OPTIONS] [COMMAND]"; }

  // The usage naming what was given so far; the full usage when nothing was.
  std::string smart_usage(const OptionRow* also = nullptr) const {
    // Example: after "--port 80", a mistyped long option that suggests upstream gives the usage
    // "morlith --port <PORT> --upstream <UPSTREAM>". Hidden rows never appear, and a suggested row
    // already given is not added twice.
    std::vector<const OptionRow*> used = given_order_;
    if (also != nullptr && !also->hidden &&
        std::find(used.begin(), used.end(), also) == used.end()) {
      used.push_back(also);
    }
    if (used.empty()) return full_usage();
    std::string out = bin_;
    for (const OptionRow* row : used) out += " " + display(*row);
    return out;
  }

  Rejection unexpected_argument(std::string_view arg, std::string usage) const {
    return Rejection{fmt::format("unexpected argument '{}' found", lossy_utf8(arg)), {},
                     std::move(usage)};
  }

  // Suggestions come from the subcommand names plus "help"; the usage line is always the full
  // usage.
  Rejection unknown_command(std::string_view word) const {
    std::vector<std::string_view> names;
    for (const CommandRow& c : kCommands) names.push_back(cli_command_name(c.command));
    names.push_back("help");
    Rejection r{fmt::format("unrecognized subcommand '{}'", lossy_utf8(word)), {}, full_usage()};
    if (auto similar = did_you_mean(word, names)) {
      r.tips = "\n" + tip(fmt::format("a similar subcommand exists: '{}'", *similar));
    }
    return r;
  }

  // Only invalid UTF-8 adds a usage line. A number that fails to parse reads as "invalid value
  // 'abc' for '--port <PORT>': invalid digit found in string".
  Rejection conversion_rejection(const OptionRow& row, std::string_view text,
                                 const ConversionFailure& f) const {
    switch (f.kind) {
      case ConversionFailure::kEmptyValue:
        return Rejection{
            fmt::format("a value is required for '{}' but none was supplied", display(row)),
            {},
            std::nullopt};
      case ConversionFailure::kInvalidUtf8:
        return Rejection{"invalid UTF-8 was detected in one or more arguments", {}, full_usage()};
      case ConversionFailure::kPossibleValues: {
        Rejection r{fmt::format("invalid value '{}' for '{}'\n  [possible values: true, false]",
                                lossy_utf8(text), display(row)),
                    {},
                    std::nullopt};
        // Suggests whichever of "true" and "false" is similar enough to the bad text.
        if (auto similar = did_you_mean(text, {"true", "false"})) {
          r.tips = "\n" + tip(fmt::format("a similar value exists: '{}'", *similar));
        }
        return r;
      }
      case ConversionFailure::kReason:
        break;
    }
    return Rejection{fmt::format("invalid value '{}' for '{}': {}", lossy_utf8(text),
                                 display(row), f.reason),
                     {},
                     std::nullopt};
  }

  // An option occurs: a second occurrence is rejected before its value is
  // looked at.
  std::expected<void, CliExit> occur(const OptionRow& row) {
    const size_t idx = index_of(row);
    if (given_[idx]) {
      return std::unexpected(reject(Rejection{
          fmt::format("the argument '{}' cannot be used multiple times", display(row)),
          {},
          full_usage()}));
    }
    given_[idx] = true;
    // given_order_ feeds smart_usage. Hidden rows are still recorded in given_, so they can be
    // refused as repeats, but they never show in usage.
    if (!row.hidden) given_order_.push_back(&row);
    return {};
  }

  // The occurrence is recorded before conversion. In "--port --port 2", the first --port is
  // settled as given without a value, and the second is refused as a repeat when "2" arrives.
  std::expected<void, CliExit> take_value(const OptionRow& row, std::string_view text) {
    if (auto r = occur(row); !r) return r;
    if (auto r = apply(row, args_, text); !r) {
      return std::unexpected(reject(conversion_rejection(row, text, r.error())));
    }
    return {};
  }

  // An option left without its value: rejected once the whole command line
  // has been read, unless something else is rejected first.
  std::expected<void, CliExit> resolve_pending() {
    // Marking the option as given here keeps apply_environment from filling it, so the missing
    // value is reported even when its variable is set.
    if (pending_ == nullptr) return {};
    const OptionRow& row = *pending_;
    pending_ = nullptr;
    if (auto r = occur(row); !r) return r;
    missing_.push_back(&row);
    return {};
  }

  std::expected<void, CliExit> long_option(std::string_view arg) {
    // Splits at the first '=', so "--model-map=a=b" gives the value "a=b", and "--port=" gives an
    // empty value that is converted and rejected like any other.
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> attached;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Matched before the table lookup; "--help=x" is rejected rather than treated as help.
    if (name == "help") {
      if (attached) {
        return std::unexpected(reject(Rejection{
            fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                        lossy_utf8(*attached)),
            {},
            smart_usage()}));
      }
      help_ = true;
      return {};
    }
    const OptionRow* row = find_option(name);
    if (row == nullptr) {
      // The candidate list includes "help". A suggestion is appended to the options given so far
      // in the usage line; since find_option returns null for "help", that suggestion leaves the
      // usage as the given options alone.
      std::vector<std::string_view> names;
      for (const OptionRow& o : kOptions) names.push_back(o.name);
      names.push_back("help");
      Rejection r = unexpected_argument(fmt::format("--{}", name), full_usage());
      if (auto similar = did_you_mean(name, names)) {
        r.tips = "\n" + tip(fmt::format("a similar argument exists: '--{}'", *similar));
        r.usage = smart_usage(find_option(*similar));
      } else {
        r.usage = smart_usage();
      }
      return std::unexpected(reject(r));
    }
    if (is_flag(*row)) {
      if (attached) {
        return std::unexpected(reject(Rejection{
            fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                        lossy_utf8(*attached), display(*row)),
            {},
            smart_usage()}));
      }
      if (auto r = occur(*row); !r) return r;
      // The command line can only set a flag to true; false is reachable only through its
      // variable.
      args_.*std::get<bool Args::*>(row->field) = true;
      return {};
    }
    // "--port=80" converts at once, while a bare "--port" waits in pending_ for the next argument.
    if (attached) return take_value(*row, *attached);
    pending_ = row;
    return {};
  }

  // The words after the subcommand: only its own help is accepted.
  std::expected<void, CliExit> command_arguments(const CommandRow& command, size_t from) {
    // Rejections here show just the program and the subcommand, e.g. "morlith start".
    const std::string usage = bin_ + " " + std::string(cli_command_name(command.command));
    bool trailing = false;
    for (size_t i = from; i < argv_.size(); ++i) {
      const std::string& arg = argv_[i];
      const bool looks_like_option = arg.size() > 1 && arg[0] == '-';
      // After "--", nothing is read as an option, so even "--help" is rejected as an unexpected
      // argument.
      if (!trailing && arg == "--") {
        trailing = true;
        continue;
      }
      if (!trailing && looks_like_option) {
        // "--help", "-h" and any short form starting with 'h' show this subcommand's help.
        // Arguments are checked in order, so an earlier bad word is reported instead.
        if (arg == "--help" || arg[1] == 'h') {
          return std::unexpected(help_exit(command_help(bin_, command)));
        }
        if (arg.starts_with("--help=")) {
          return std::unexpected(reject(Rejection{
              fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                          lossy_utf8(std::string_view(arg).substr(7))),
              {},
              usage}));
        }
        if (arg.starts_with("--")) {
          std::string_view name = std::string_view(arg).substr(2);
          // Without '=', find returns npos and substr(0, npos) keeps the whole name.
          name = name.substr(0, name.find('='));
          Rejection r = unexpected_argument(fmt::format("--{}", name), usage);
          // Only "--help" can be suggested, since it is the only option a subcommand accepts.
          if (did_you_mean(name, {"help"})) {
            r.tips = "\n" + tip("a similar argument exists: '--help'");
          }
          return std::unexpected(reject(r));
        }
        return std::unexpected(reject(unexpected_argument(fmt::format("-{}", arg[1]), usage)));
      }
      return std::unexpected(reject(unexpected_argument(arg, usage)));
    }
    return {};
  }

  // "help" followed by the names of the subcommands to describe.
  CliExit help_command(size_t from) {
    // "help" with nothing after it shows the main help.
    if (from >= argv_.size()) return help_exit(main_help(bin_, env_));
    const std::string& name = argv_[from];
    std::string text;
    std::string usage;
    if (name == "help") {
      text = help_command_help(bin_);
      usage = bin_ + " help [COMMAND]...";
    } else if (const CommandRow* command = find_command(name)) {
      text = command_help(bin_, *command);
      usage = bin_ + " " + name;
    } else {
      return reject(Rejection{fmt::format("unrecognized subcommand '{}'", lossy_utf8(name)), {},
                              full_usage()});
    }
    // Only one name is accepted after "help". A second is reported with the usage of the first:
    // "help start stop" names 'stop' under the usage "morlith start".
    if (from + 1 < argv_.size()) {
      // Neither the subcommands nor the help command have subcommands.
      return reject(Rejection{
          fmt::format("unrecognized subcommand '{}'", lossy_utf8(argv_[from + 1])), {}, usage});
    }
    return help_exit(std::move(text));
  }

  // Options not on the command line take their variable when it is set, in
  // declared order; an empty value counts as given.
  std::expected<void, CliExit> apply_environment() {
    // Stops at the first variable that fails, naming the option and quoting the variable's text;
    // an empty MORLITH_PORT fails with "cannot parse integer from empty string".
    for (const OptionRow& row : kOptions) {
      if (row.env.empty() || given_[index_of(row)]) continue;
      auto it = env_.find(row.env);
      if (it == env_.end()) continue;
      if (auto r = apply(row, args_, it->second); !r) {
        return std::unexpected(reject(conversion_rejection(row, it->second, r.error())));
      }
    }
    return {};
  }

  // References only: the argument and environment containers must outlive the parser.
  const std::vector<std::string>& argv_;
  const Environment& env_;
  std::string bin_{kProgramName};
  Args args_;
  // One slot per kOptions row, indexed by index_of. occur sets it when an option appears on the
  // line, including one whose value never came.
  bool given_[kOptionCount] = {};
  std::vector<const OptionRow*> given_order_;
  // The option read without an attached value, waiting for the next argument; null otherwise.
  const OptionRow* pending_ = nullptr;
  // Options left without a value, in the order they were settled.
  std::vector<const OptionRow*> missing_;
  // Set by --help; run checks it after each long option.
  bool help_ = false;
};

}  // namespace

// Produces no output and never exits; everything the caller needs is in the returned value.
std::expected<Args, CliExit> Args::try_parse_from(const std::vector<std::string>& argv,
                                                  const Environment& env) {
  return Parser(argv, env).run();
}

Args Args::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argv[0] is kept so the parser can derive the program name.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  Environment env;
  // Each entry is split at its first '=', so values may contain '='. Entries without '=' are
  // skipped, and empty values are kept, counting as given.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  auto parsed = try_parse_from(args, env);
  if (parsed) return std::move(*parsed);
  const CliExit& exit = parsed.error();
  // Standard output is written and flushed before standard error, so help and error texts come out
  // in that order.
  std::fwrite(exit.stdout_text.data(), 1, exit.stdout_text.size(), stdout);
  std::fflush(stdout);
  std::fwrite(exit.stderr_text.data(), 1, exit.stderr_text.size(), stderr);
  std::fflush(stderr);
  // Status 0 after help and 2 after a rejection; on failure this function does not return.
  std::exit(exit.status);
}

}  // namespace morlith
