/*
 * Tests the command-line parser. Args::try_parse_from takes the words, program name first, plus an
 * Environment of variables, and returns either the settings or a CliExit carrying an exit status
 * and the texts for standard output and standard error. An option on the line beats its MORLITH_
 * variable, which beats the built-in default, and a variable is converted only when its option is
 * absent. The tests pin the defaults, accepted forms and ranges, exact error texts, help output
 * and the hiding of key values. They also cover Args::parse, which reads the real environment and
 * ends the process when parsing stops.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "config/args.hpp"

namespace morlith {
namespace {

// Every rejection's standard error ends with this, after the error and any usage text.
constexpr std::string_view kHint = "\n\nFor more information, try '--help'.\n";
// Starts with a blank line, so it joins directly onto an error message.
constexpr std::string_view kUsage = "\n\nUsage: morlith [OPTIONS] [COMMAND]";

// The program name is prepended because the parser takes the first word as the name shown in usage
// lines.
std::expected<Args, CliExit> parse(std::vector<std::string> words, const Environment& env = {}) {
  words.insert(words.begin(), "morlith");
  return Args::try_parse_from(words, env);
}

TEST(CommandLine, DefaultsWithoutArgumentsOrVariables) {
  // With no words and an empty Environment, only the built-in defaults apply.
  auto r = parse({});
  ASSERT_TRUE(r) << r.error().stderr_text;
  const Args& a = *r;
  EXPECT_EQ(a.command, std::nullopt);
  EXPECT_EQ(a.config, std::nullopt);
  EXPECT_EQ(a.port, 4444);
  EXPECT_EQ(a.upstream, "https://openrouter.ai/api/v1");
  EXPECT_EQ(a.api_key, "");
  EXPECT_EQ(a.client_api_key, "");
  EXPECT_EQ(a.model_map, "{}");
  EXPECT_EQ(a.max_body_mb, 100u);
  EXPECT_EQ(a.vision_upstream, "");
  EXPECT_EQ(a.vision_api_key, "");
  EXPECT_EQ(a.vision_model, "MiniMax-M1");
  EXPECT_EQ(a.vision_endpoint, "v1/coding_plan/vlm");
  EXPECT_FALSE(a.chinese_thinking);
  EXPECT_EQ(a.prompts_dir, "prompts");
  EXPECT_EQ(a.data_dir, ".morlith");
  EXPECT_EQ(a.token_anomaly_prompt_max, 200000u);
  EXPECT_EQ(a.token_anomaly_spike_ratio, 5.0);
  EXPECT_EQ(a.token_anomaly_burn_window, 120u);
  EXPECT_EQ(a.token_anomaly_burn_rate, 500000u);
  EXPECT_EQ(a.allowed_mcp_servers, "");
  EXPECT_EQ(a.allowed_computer_displays, "");
  EXPECT_EQ(a.computer_executor, "disabled");
  EXPECT_EQ(a.computer_executor_timeout_secs, 30u);
  EXPECT_EQ(a.mcp_executor_config, "");
  EXPECT_EQ(a.mcp_executor_timeout_secs, 30u);
  EXPECT_EQ(a.playwright_state_dir, "");
  EXPECT_EQ(a.browser_use_bridge_url, "");
  EXPECT_EQ(a.browser_use_bridge_command, "");
  EXPECT_EQ(a.cache_max_mb, 64u);
  EXPECT_FALSE(a.daemon);
  // Parsing nothing gives the same record as a default-constructed Args, so the parser's defaults
  // and the member initializers must agree.
  EXPECT_EQ(a, Args{});
}

// Command lines and environments that are accepted, with the member they set.
TEST(CommandLine, AcceptedValues) {
  struct Case {
    std::vector<std::string> argv;
    Environment env;
    std::function<void(const Args&)> check;
  };
  // An empty variable for a free-form text gives an empty text, not the default. The flag's
  // variable accepts exactly true or false, while the flag itself takes no value. Ports run from 0
  // to 65535 with an optional leading plus, and a float may be NaN or an infinity; 1e400 overflows
  // to infinity.
  const Case cases[] = {
      {{}, {{"MORLITH_PORT", "5000"}}, [](const Args& a) { EXPECT_EQ(a.port, 5000); }},
      {{"--port", "6000"}, {{"MORLITH_PORT", "5000"}}, [](const Args& a) { EXPECT_EQ(a.port, 6000); }},
      // A variable that would not convert is not looked at when the option is given.
      {{"--port=7"}, {{"MORLITH_PORT", "x"}}, [](const Args& a) { EXPECT_EQ(a.port, 7); }},
      {{}, {{"MORLITH_API_KEY", ""}}, [](const Args& a) { EXPECT_EQ(a.api_key, ""); }},
      {{}, {{"MORLITH_UPSTREAM", ""}}, [](const Args& a) { EXPECT_EQ(a.upstream, ""); }},
      {{}, {{"MORLITH_MODEL_MAP", ""}}, [](const Args& a) { EXPECT_EQ(a.model_map, ""); }},
      {{}, {{"MORLITH_CHINESE_THINKING", "true"}}, [](const Args& a) { EXPECT_TRUE(a.chinese_thinking); }},
      {{}, {{"MORLITH_CHINESE_THINKING", "false"}}, [](const Args& a) { EXPECT_FALSE(a.chinese_thinking); }},
      {{"--chinese-thinking"}, {{"MORLITH_CHINESE_THINKING", "false"}},
       [](const Args& a) { EXPECT_TRUE(a.chinese_thinking); }},
      {{"--port", "65535"}, {}, [](const Args& a) { EXPECT_EQ(a.port, 65535); }},
      {{"--port", "0"}, {}, [](const Args& a) { EXPECT_EQ(a.port, 0); }},
      {{"--port=+80"}, {}, [](const Args& a) { EXPECT_EQ(a.port, 80); }},
      {{"--token-anomaly-prompt-max", "4294967295"}, {},
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_prompt_max, 4294967295u); }},
      {{"--max-body-mb", "0"}, {}, [](const Args& a) { EXPECT_EQ(a.max_body_mb, 0u); }},
      {{"--cache-max-mb", "0"}, {{"MORLITH_CACHE_MAX_MB", "512"}},
       [](const Args& a) { EXPECT_EQ(a.cache_max_mb, 0u); }},
      {{}, {{"MORLITH_CACHE_MAX_MB", "512"}}, [](const Args& a) { EXPECT_EQ(a.cache_max_mb, 512u); }},
      {{"--mcp-executor-timeout-secs", "18446744073709551615"}, {},
       [](const Args& a) { EXPECT_EQ(a.mcp_executor_timeout_secs, UINT64_MAX); }},
      {{"--token-anomaly-spike-ratio", "NaN"}, {},
       [](const Args& a) { EXPECT_TRUE(std::isnan(a.token_anomaly_spike_ratio)); }},
      {{"--token-anomaly-spike-ratio=-inf"}, {},
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_spike_ratio, -INFINITY); }},
      {{"--token-anomaly-spike-ratio", "1e400"}, {},
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_spike_ratio, INFINITY); }},
      {{}, {{"MORLITH_TOKEN_ANOMALY_SPIKE_RATIO", "+.5e1"}},
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_spike_ratio, 5.0); }},
      {{"--token-anomaly-spike-ratio", "0.1"}, {},
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_spike_ratio, 0.1); }},
      {{"--config", ""}, {}, [](const Args& a) { EXPECT_EQ(a.config, ""); }},
      {{}, {{"MORLITH_CONFIG", "/etc/m.json"}}, [](const Args& a) { EXPECT_EQ(a.config, "/etc/m.json"); }},
      {{"--data-dir", "/srv/data", "--prompts-dir=p"}, {},
       [](const Args& a) {
         EXPECT_EQ(a.data_dir, "/srv/data");
         EXPECT_EQ(a.prompts_dir, "p");
       }},
      // The next argument is the value even when it looks like a subcommand.
      {{"--config", "start"}, {},
       [](const Args& a) {
         EXPECT_EQ(a.config, "start");
         EXPECT_EQ(a.command, std::nullopt);
       }},
      {{"--vision-model", "-"}, {}, [](const Args& a) { EXPECT_EQ(a.vision_model, "-"); }},
      {{"--client-api-key=a=b"}, {}, [](const Args& a) { EXPECT_EQ(a.client_api_key, "a=b"); }},
      {{"--daemon"}, {}, [](const Args& a) { EXPECT_TRUE(a.daemon); }},
      {{"--port", "5000", "start"}, {},
       [](const Args& a) {
         EXPECT_EQ(a.port, 5000);
         EXPECT_EQ(a.command, CliCommand::kStart);
       }},
      {{"tui"}, {}, [](const Args& a) { EXPECT_EQ(a.command, CliCommand::kTui); }},
      {{"stop"}, {}, [](const Args& a) { EXPECT_EQ(a.command, CliCommand::kStop); }},
      {{"restart"}, {}, [](const Args& a) { EXPECT_EQ(a.command, CliCommand::kRestart); }},
      {{"status"}, {}, [](const Args& a) { EXPECT_EQ(a.command, CliCommand::kStatus); }},
      {{"logs"}, {{"MORLITH_PORT", "1"}},
       [](const Args& a) {
         EXPECT_EQ(a.command, CliCommand::kLogs);
         EXPECT_EQ(a.port, 1);
       }},
      {{"--"}, {}, [](const Args& a) { EXPECT_EQ(a, Args{}); }},
      // Legacy names are copied by start-up, not read here.
      {{}, {{"TALMERE_PORT", "5001"}}, [](const Args& a) { EXPECT_EQ(a.port, 4444); }},
  };
  // The trace lists the words, then the variables, so a failing case can be told apart.
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& w : c.argv) trace += w + " ";
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    auto r = parse(c.argv, c.env);
    // On failure the parser's own error text is printed.
    ASSERT_TRUE(r) << r.error().stderr_text;
    c.check(*r);
  }
}

// Rejected command lines: exit status 2, nothing on standard output, the
// exact text on standard error.
TEST(CommandLine, RejectedWithExactTexts) {
  struct Case {
    std::vector<std::string> argv;
    Environment env;
    std::string want;
  };
  // Errors about the whole command line end with the short usage. Errors about a subcommand's
  // arguments show that subcommand's usage instead, and errors about one value carry no usage.
  const std::string usage(kUsage);
  // Integers fail in three ways. A number that parses but lies outside the type's range names the
  // range. One too big for any supported width is "too large". A sign on an unsigned option is an
  // invalid digit, while a negative port reaches the range check. The directory options refuse an
  // empty value that other texts accept. A second use of an option, an option after the
  // subcommand, a dashed word where a value is due, a word after "--", and any unknown word are
  // all refused, with a tip when a close spelling exists.
  const Case cases[] = {
      {{}, {{"MORLITH_PORT", ""}},
       "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string"},
      {{}, {{"MORLITH_DATA_DIR", ""}},
       "error: a value is required for '--data-dir <DATA_DIR>' but none was supplied"},
      {{"--prompts-dir="}, {},
       "error: a value is required for '--prompts-dir <PROMPTS_DIR>' but none was supplied"},
      {{}, {{"MORLITH_MAX_BODY_MB", ""}},
       "error: invalid value '' for '--max-body-mb <MAX_BODY_MB>': cannot parse integer from "
       "empty string"},
      {{}, {{"MORLITH_TOKEN_ANOMALY_SPIKE_RATIO", ""}},
       "error: invalid value '' for '--token-anomaly-spike-ratio <TOKEN_ANOMALY_SPIKE_RATIO>': "
       "cannot parse float from empty string"},
      {{}, {{"MORLITH_CHINESE_THINKING", ""}},
       "error: invalid value '' for '--chinese-thinking'\n  [possible values: true, false]"},
      {{}, {{"MORLITH_CHINESE_THINKING", "1"}},
       "error: invalid value '1' for '--chinese-thinking'\n  [possible values: true, false]"},
      {{}, {{"MORLITH_CHINESE_THINKING", "TRUE"}},
       "error: invalid value 'TRUE' for '--chinese-thinking'\n  [possible values: true, false]"},
      {{}, {{"MORLITH_CHINESE_THINKING", "ture"}},
       "error: invalid value 'ture' for '--chinese-thinking'\n  [possible values: true, false]"
       "\n\n  tip: a similar value exists: 'true'"},
      {{"--chinese-thinking=true"}, {},
       "error: unexpected value 'true' for '--chinese-thinking' found; no more were expected" +
           usage},
      {{"--port", "65536"}, {},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"--port=-1"}, {}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
      {{"--port", "70000"}, {},
       "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"},
      {{"--port", "4x"}, {}, "error: invalid value '4x' for '--port <PORT>': invalid digit found in string"},
      {{"--port", "99999999999999999999"}, {},
       "error: invalid value '99999999999999999999' for '--port <PORT>': number too large to "
       "fit in target type"},
      {{"--token-anomaly-prompt-max", "4294967296"}, {},
       "error: invalid value '4294967296' for '--token-anomaly-prompt-max "
       "<TOKEN_ANOMALY_PROMPT_MAX>': 4294967296 is not in 0..=4294967295"},
      {{"--max-body-mb=-1"}, {},
       "error: invalid value '-1' for '--max-body-mb <MAX_BODY_MB>': invalid digit found in "
       "string"},
      {{}, {{"MORLITH_CACHE_MAX_MB", "64MB"}},
       "error: invalid value '64MB' for '--cache-max-mb <CACHE_MAX_MB>': invalid digit found in "
       "string"},
      {{"--token-anomaly-burn-window", "18446744073709551616"}, {},
       "error: invalid value '18446744073709551616' for '--token-anomaly-burn-window "
       "<TOKEN_ANOMALY_BURN_WINDOW>': number too large to fit in target type"},
      {{"--token-anomaly-spike-ratio", "1.5x"}, {},
       "error: invalid value '1.5x' for '--token-anomaly-spike-ratio "
       "<TOKEN_ANOMALY_SPIKE_RATIO>': invalid float literal"},
      {{"--port", "1", "--port", "2"}, {},
       "error: the argument '--port <PORT>' cannot be used multiple times" + usage},
      {{"--daemon", "--daemon"}, {},
       "error: the argument '--daemon' cannot be used multiple times" + usage},
      {{"start", "--port", "1"}, {},
       "error: unexpected argument '--port' found\n\nUsage: morlith start"},
      {{"start", "stop"}, {}, "error: unexpected argument 'stop' found\n\nUsage: morlith start"},
      {{"--version"}, {}, "error: unexpected argument '--version' found" + usage},
      {{"-V"}, {}, "error: unexpected argument '-V' found" + usage},
      {{"--prot", "1"}, {},
       "error: unexpected argument '--prot' found\n\n  tip: a similar argument exists: "
       "'--port'\n\nUsage: morlith --port <PORT>"},
      {{"--port", "1", "--bogus"}, {},
       "error: unexpected argument '--bogus' found\n\nUsage: morlith --port <PORT>"},
      {{"serve"}, {}, "error: unrecognized subcommand 'serve'" + usage},
      {{"strat"}, {},
       "error: unrecognized subcommand 'strat'\n\n  tip: a similar subcommand exists: 'start'" +
           usage},
      {{"--port"}, {}, "error: a value is required for '--port <PORT>' but none was supplied"},
      {{"--port", "--daemon"}, {},
       "error: a value is required for '--port <PORT>' but none was supplied"},
      // The option before is left without a value, but the stray flag is
      // what gets reported.
      {{"--port", "-1"}, {},
       "error: unexpected argument '-1' found\n\nUsage: morlith --port <PORT>"},
      {{"--", "start"}, {}, "error: unexpected argument 'start' found" + usage},
      {{"--upstream", "\xff"}, {},
       "error: invalid UTF-8 was detected in one or more arguments" + usage},
      {{"help", "nope"}, {}, "error: unrecognized subcommand 'nope'" + usage},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& w : c.argv) trace += w + " ";
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    auto r = parse(c.argv, c.env);
    ASSERT_FALSE(r);
    // Every rejection uses status 2 and writes nothing to standard output.
    EXPECT_EQ(r.error().status, 2);
    EXPECT_EQ(r.error().stdout_text, "");
    EXPECT_EQ(r.error().stderr_text, c.want + std::string(kHint));
  }
}

TEST(CommandLine, UsageNamesTheProgramAsStarted) {
  // The usage names the last path component of the first word, so a renamed binary shows its own
  // name.
  auto r = Args::try_parse_from({"/usr/local/bin/morlith-dev", "xyz"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stderr_text,
            "error: unrecognized subcommand 'xyz'\n\nUsage: morlith-dev [OPTIONS] "
            "[COMMAND]" + std::string(kHint));
}

// The help goes to standard output with exit status 0, before any value
// from the environment is converted.
TEST(CommandLine, HelpRequests) {
  // The variable holds no number, so help still succeeding shows that help comes before any
  // variable is converted.
  const Environment env = {{"MORLITH_PORT", "not a number"}};
  const std::string main_help = [&] {
    auto r = parse({"--help"}, env);
    EXPECT_FALSE(r);
    // If --help were accepted as settings, the empty text makes every later comparison fail rather
    // than reading an absent error.
    return r ? std::string() : r.error().stdout_text;
  }();
  struct Case {
    std::vector<std::string> argv;
    std::string want_start;
  };
  // The main help is also given for "help" and "-h", after other options, and ahead of a later
  // unknown word. A subcommand's help shows its own summary and usage.
  const Case cases[] = {
      {{"-h"}, main_help},
      {{"help"}, main_help},
      {{"--port", "1", "help"}, main_help},
      {{"--help", "--bogus"}, main_help},
      {{"start", "--help"},
       "后台启动服务\n\nUsage: morlith start\n\nOptions:\n  -h, --help  Print help\n"},
      {{"help", "logs"},
       "查看服务日志\n\nUsage: morlith logs\n\nOptions:\n  -h, --help  Print help\n"},
      {{"help", "help"},
       "Print this message or the help of the given subcommand(s)\n\nUsage: morlith help "
       "[COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n"},
  };
  for (const Case& c : cases) {
    // Only the first two words are traced, which is all any case has.
    SCOPED_TRACE(c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
    auto r = parse(c.argv, env);
    ASSERT_FALSE(r);
    // Help is not an error: status 0 and nothing on standard error.
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().stderr_text, "");
    EXPECT_EQ(r.error().stdout_text, c.want_start);
  }
}

TEST(CommandLine, MainHelpLayout) {
  // A variable's value is shown as is, so the newline in MORLITH_CONFIG splits its [env: ...] note
  // over two lines.
  const Environment env = {{"MORLITH_PORT", "5000"}, {"MORLITH_CONFIG", "a\nb"}};
  auto r = parse({"--help"}, env);
  ASSERT_FALSE(r);
  const std::string& help = r.error().stdout_text;
  // An unset ordinary variable shows "NAME=" with nothing after it, while the key variable shows
  // only its name. Each option sits on its own line with its notes indented below.
  const std::string head =
      "Responses API <-> Chat Completions bridge\n"
      "\n"
      "Settings are saved to config.json in the data directory (by default\n"
      "~/.morlith/config.json) and read again at the next start; an option or\n"
      "MORLITH_ variable set to other than its default wins over the saved value.\n"
      "\n"
      "Usage: morlith [OPTIONS] [COMMAND]\n"
      "\n"
      "Commands:\n"
      "  tui      启动中文 TUI 交互配置菜单\n"
      "  start    后台启动服务\n"
      "  stop     停止后台服务\n"
      "  restart  重启后台服务\n"
      "  status   查看服务运行状态\n"
      "  logs     查看服务日志\n"
      "  help     Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "      --config <CONFIG>\n"
      "          配置文件路径 (JSON 格式)，TUI 模式下自动加载 [env: MORLITH_CONFIG=a\n"
      "          b]\n"
      "      --port <PORT>\n"
      "          [env: MORLITH_PORT=5000] [default: 4444]\n"
      "      --upstream <UPSTREAM>\n"
      "          [env: MORLITH_UPSTREAM=] [default: https://openrouter.ai/api/v1]\n"
      "      --api-key <API_KEY>\n"
      "          [env: MORLITH_API_KEY] [default: ]\n";
  EXPECT_EQ(help.substr(0, head.size()), head);
  const std::string tail =
      "      --chinese-thinking\n"
      "          [env: MORLITH_CHINESE_THINKING=]\n";
  // The flag has a variable but no [default: ...] note.
  EXPECT_NE(help.find(tail), std::string::npos);
  const std::string end =
      "MORLITH_BROWSER_USE_BRIDGE_COMMAND] [default: ]\n"
      "      --cache-max-mb <CACHE_MAX_MB>\n"
      "          请求缓存的内存上限 (MiB)，另有 128 条的上限；超过上限的单个回答不缓存，0 禁用缓存。 "
      "[env: MORLITH_CACHE_MAX_MB=] [default: 64]\n"
      "  -h, --help\n"
      "          Print help\n";
  // Guards the substr below, which would throw if the help were shorter than the expected ending.
  ASSERT_GE(help.size(), end.size());
  EXPECT_EQ(help.substr(help.size() - end.size()), end);
  // --daemon is accepted by the parser yet kept out of the help, and no version option exists.
  EXPECT_EQ(help.find("daemon"), std::string::npos);
  EXPECT_EQ(help.find("version"), std::string::npos);
}

// The help shows every variable's name, but never the value of those that
// can carry a key or a token.
TEST(CommandLine, HelpNeverShowsSecretValues) {
  // The variables whose values the help must not print.
  const char* secret_vars[] = {
      "MORLITH_API_KEY",          "MORLITH_CLIENT_API_KEY",         "MORLITH_VISION_API_KEY",
      "MORLITH_MCP_EXECUTOR_CONFIG", "MORLITH_BROWSER_USE_BRIDGE_URL",
      "MORLITH_BROWSER_USE_BRIDGE_COMMAND",
  };
  Environment env;
  // Every value carries the same marker, so one search shows that none leaked.
  for (const char* name : secret_vars) env[name] = std::string("s3cr3t-") + name;
  env["MORLITH_VISION_MODEL"] = "shown-model";
  auto r = parse({"-h"}, env);
  ASSERT_FALSE(r);
  const std::string& help = r.error().stdout_text;
  EXPECT_EQ(help.find("s3cr3t"), std::string::npos);
  for (const char* name : secret_vars) {
    SCOPED_TRACE(name);
    // The name still appears, closed right after it with no "=".
    EXPECT_NE(help.find(std::string("[env: ") + name + "]"), std::string::npos);
  }
  // An ordinary variable is shown with its value, so the hiding applies only to the listed names.
  EXPECT_NE(help.find("[env: MORLITH_VISION_MODEL=shown-model]"), std::string::npos);
}

// The program's entry reads the real environment and ends the process.
TEST(CommandLineDeathTest, ProgramEntryExitsWithTheStatus) {
  const char* bad_port[] = {"morlith"};
  // EXPECT_EXIT runs the block in a child process, so setting the variable there leaves the test
  // process's environment untouched.
  EXPECT_EXIT(
      {
        ::setenv("MORLITH_PORT", "", 1);
        (void)Args::parse(1, bad_port);
      },
      testing::ExitedWithCode(2), "invalid value '' for '--port <PORT>'");
  const char* help[] = {"morlith", "--help"};
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        (void)Args::parse(2, help);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CommandLine, ProgramEntryReturnsTheSettings) {
  // The port comes from the option whatever MORLITH_PORT holds in the real environment, and parse
  // returns normally when the words are accepted.
  const char* argv[] = {"morlith", "--port", "4321", "status"};
  const Args a = Args::parse(4, argv);
  EXPECT_EQ(a.port, 4321);
  EXPECT_EQ(a.command, CliCommand::kStatus);
}

}  // namespace
}  // namespace morlith
