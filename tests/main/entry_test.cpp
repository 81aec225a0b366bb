// The start-up of the real executable, up to the point where it would
// serve: the environment it reads, its exit statuses and its reports.

#include <gtest/gtest.h>

#include <cctype>

#include "child.hpp"
#include "config/args.hpp"

namespace morlith::testing {
namespace {

// Each test gets a fresh temporary root with a home and a work directory; runs use work as their
// working directory and home as HOME.
class Entry : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path work() const { return root.path() / "work"; }
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(work());
  }
  // A run that stops right after the settings are saved: the upstream URL
  // is invalid, so nothing is served.
  ChildOptions stopping_run(std::map<std::string, std::string> env = {},
                            std::vector<std::string> args = {}) const {
    // emplace leaves any HOME or NO_COLOR the caller already gave unchanged.
    env.emplace("HOME", home().string());
    env.emplace("NO_COLOR", "1");
    // The upstream arguments go first, so the caller's arguments come after them.
    args.insert(args.begin(), {"--upstream", "ftp://nowhere"});
    return {args, env, work()};
  }
  // Reads the settings the run saved under HOME/.morlith; an error result means nothing readable
  // was saved.
  Result<Args> saved() const {
    return Args::load_from_file(home() / ".morlith" / "config.json");
  }
};

TEST_F(Entry, DotenvOrderAndNoOverride) {
  // Both files set the port, but only the working directory's file is loaded. So 5001 wins, and
  // the home file's client key never arrives.
  write_text(work() / ".env", "MORLITH_PORT=5001\nMORLITH_API_KEY=from-work\n");
  write_text(home() / ".morlith" / ".env", "MORLITH_PORT=5002\nMORLITH_CLIENT_API_KEY=home\n");
  RunResult r = run_to_end(stopping_run({{"MORLITH_API_KEY", "from-env"}}));
  EXPECT_EQ(r.status, 1) << r.err;
  auto s = saved();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 5001);
  EXPECT_EQ(s->api_key, "from-env");     // the environment is never overridden
  EXPECT_EQ(s->client_api_key, "");      // the file under HOME was not loaded

  std::filesystem::remove(work() / ".env");
  // Removing config.json makes the next saved() read a file written by the second run alone.
  std::filesystem::remove(home() / ".morlith" / "config.json");
  r = run_to_end(stopping_run());
  s = saved();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 5002);
  EXPECT_EQ(s->client_api_key, "home");
}

TEST_F(Entry, LegacyVariablesFeedTheSettings) {
  // The legacy name from the .env file reaches the settings, so the copy from legacy names sees
  // variables the .env file added.
  write_text(work() / ".env", "TALMERE_MAX_BODY_MB=7\n");
  RunResult r = run_to_end(stopping_run(
      {{"TALMERE_PORT", "5000"}, {"MORLITH_VISION_MODEL", ""}, {"TALMERE_VISION_MODEL", "old"}}));
  EXPECT_EQ(r.status, 1) << r.err;
  auto s = saved();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 5000);
  EXPECT_EQ(s->max_body_mb, 7u);     // a legacy name from the .env file
  EXPECT_EQ(s->vision_model, "");    // an empty current variable counts as set
}

TEST_F(Entry, DataDirectoryFollowsHome) {
  // A relative --data-dir is joined under HOME: rel/data becomes home/rel/data, and nothing is
  // created under work.
  RunResult r = run_to_end(stopping_run({}, {"--data-dir", "rel/data"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::exists(home() / "rel" / "data" / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(work() / "rel"));

  ChildOptions no_home = stopping_run();
  // Without HOME, the default data directory .morlith stays relative and lands in the working
  // directory.
  no_home.env.erase("HOME");
  r = run_to_end(no_home);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::exists(work() / ".morlith" / "config.json"));
}

TEST_F(Entry, ErrorReportsAndExitStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error, or a prefix when ending in "..."
  };
  // Option errors exit with 2 and other start-up errors with 1. The expected standard error is
  // compared byte for byte unless it ends with three dots.
  const Case cases[] = {
      {"bad upstream scheme", {"--upstream", "ftp://x"}, 1,
       "Error: upstream URL scheme must be http or https, got: ftp\n"},
      {"relative upstream", {"--upstream", "example.com/v1"}, 1,
       "Error: relative URL without a base\n"},
      {"bad vision upstream", {"--upstream", "http://127.0.0.1:1", "--vision-upstream", "http://"},
       1, "Error: upstream URL must have a host\n"},
      {"service command", {"stop"}, 1, "Error: 未找到 PID 文件，morlith 可能未在运行\n"},
      {"menu without a terminal", {"tui"}, 1,
       "Error: failed to initialize terminal\n\nCaused by:\n    standard input and output must be a terminal\n"},
      {"bad option", {"--port", "x"}, 2, "error: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No PATH is given, so Child adds its default one.
    RunResult r = run_to_end({c.args, {{"HOME", home().string()}, {"NO_COLOR", "1"}}, work()});
    EXPECT_EQ(r.status, c.status);
    if (c.err.ends_with("...")) {
      // The three dots are cut off, and the rest must start the actual standard error.
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Help goes to standard output and exits with 0.
  RunResult help = run_to_end({{"--help"}, {{"HOME", home().string()}}, work()});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: morlith"), std::string::npos);
}

TEST_F(Entry, StateErrorsAreReportedWithTheirCauses) {
  // Invalid executor settings end the start-up before anything is bound.
  write_text(home() / ".zorov" / "config.toml", "model = \"x\"\n");
  RunResult r = run_to_end({{"--port", "0", "--upstream", "http://127.0.0.1:9/v1",
                             "--mcp-executor-config", "{not json"},
                            {{"HOME", home().string()}, {"NO_COLOR", "1"}},
                            work()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // Reports have the form "Error:", then a blank line, then "Caused by:" and the cause indented by
  // four spaces.
  const auto caused = r.err.find("\n\nCaused by:\n    ");
  ASSERT_NE(caused, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(home() / ".zorov" / "config.toml"), "model = \"x\"\n");
}

TEST_F(Entry, ServiceCommandsLogNothing) {
  // Even with trace logging, the stop command writes nothing to standard output and creates no
  // data directory.
  RunResult r = run_to_end(
      {{"stop"}, {{"HOME", home().string()}, {"MORLITH_LOG", "trace"}}, work()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(home() / ".morlith"));
}

// True when `line` starts with a time stamp like 2026-01-31T09:15:02.123456Z
// and a space, and continues with `rest`.
bool stamped(std::string_view line, std::string_view rest) {
  // Each 'd' must be a digit and every other character must match exactly. The 28 characters
  // include the trailing space, and whatever follows must equal rest.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i]));
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kShape.size()) == rest;
}

TEST_F(Entry, LogLinesWithAndWithoutColour) {
  // A list where a map is expected gives a parse error, followed by an INFO line reporting no
  // entries.
  RunResult r = run_to_end(stopping_run({{"MORLITH_MODEL_MAP", "[1]"}}));
  const std::size_t nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  EXPECT_TRUE(stamped(std::string_view(r.out).substr(0, nl),
                      "ERROR morlith: Failed to parse MORLITH_MODEL_MAP: invalid type: sequence, "
                      "expected a map at line 1 column 0"))
      << r.out;
  // The leading space in " INFO" pads the level to the width of ERROR. The second part includes
  // the final newline, so the output must hold exactly these two lines.
  EXPECT_TRUE(stamped(std::string_view(r.out).substr(nl + 1), " INFO morlith: model map: 0 entries\n"))
      << r.out;

  // Output that is not a terminal stays plain with NO_COLOR unset too, so
  // that "morlith > gw.log" holds plain text.
  ChildOptions redirected = stopping_run({{"MORLITH_MODEL_MAP", "[1]"}});
  redirected.env.erase("NO_COLOR");
  r = run_to_end(redirected);
  EXPECT_NE(r.out.find("ERROR morlith: Failed to parse"), std::string::npos) << r.out;
  // Standard output goes to a file here, so no escape character may appear even without NO_COLOR.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

TEST_F(Entry, LogFilterFromTheEnvironmentOrDotenv) {
  // The filter turns INFO off; it can come from the .env file too.
  write_text(work() / ".env", "MORLITH_LOG=morlith=error\n");
  RunResult r = run_to_end(stopping_run({{"MORLITH_MODEL_MAP", "[1]"}}));
  EXPECT_NE(r.out.find("ERROR morlith: Failed to parse"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("model map: 0 entries"), std::string::npos) << r.out;

  // A filter that does not parse leaves INFO lines shown.
  r = run_to_end(stopping_run({{"MORLITH_LOG", "not a filter!"}}));
  EXPECT_NE(r.out.find("INFO morlith: model map: 0 entries"), std::string::npos) << r.out;
}

TEST_F(Entry, BrokenSettingsFileIsKept) {
  // Truncated JSON holding a key; the run must leave the file unchanged and log a warning.
  const std::string broken = "{ \"api_key\": \"sk-precious\"";
  write_text(home() / ".morlith" / "config.json", broken);
  RunResult r = run_to_end(stopping_run());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_text(home() / ".morlith" / "config.json"), broken);
  EXPECT_NE(r.out.find("WARN morlith: "), std::string::npos) << r.out;
}

TEST_F(Entry, BackgroundCopyLogsToItsFileWithThePid) {
  // With --daemon, nothing goes to the spawned process's standard output. Its log goes to
  // morlith.log in the data directory, and morlith.pid holds the spawned process's own pid.
  ChildOptions o = stopping_run({{"MORLITH_MODEL_MAP", "[1]"}}, {"--daemon"});
  Child child(o);
  ASSERT_EQ(child.wait(), 1);
  EXPECT_EQ(child.out(), "");
  const auto data = home() / ".morlith";
  EXPECT_NE(read_text(data / "morlith.log").find("ERROR morlith: Failed to parse"),
            std::string::npos);
  EXPECT_EQ(read_text(data / "morlith.pid"), std::to_string(child.pid()));
}

}  // namespace
}  // namespace morlith::testing
