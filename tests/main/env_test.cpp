/*
 * Unit tests of the start-up environment helpers, run against an in-memory MapEnv so the test
 * process's own environment is never read or changed. They cover parsing .env text, the order of
 * places a .env file is loaded from, copying legacy TALMERE_ variables into MORLITH_ ones, joining
 * relative directories under HOME, and exporting the computer settings into variables. Each
 * table-driven test runs its cases under SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <string>

#include "child.hpp"
#include "main/env.hpp"

namespace morlith::startup {
namespace {

using testing::TempDir;
using testing::write_text;
using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesAssignments) {
  struct Case {
    std::string_view text;
    Vars want;
  };
  // The cases show that spaces around keys and values are trimmed and that comment lines, blank
  // lines, an export prefix and a carriage return are dropped. A '#' starts a comment only after a
  // space. Single quotes are literal, while double quotes allow escapes and newlines. $J and ${J}
  // expand from earlier lines or the environment, with unset names giving empty text, and a
  // leading byte-order mark is skipped.
  const Case cases[] = {
      {"A=1\nB = two \n", {{"A", "1"}, {"B", "two"}}},
      {"# comment\n\n  export  C=3\r\n", {{"C", "3"}}},
      {"D=x # note\nE=a#b\n", {{"D", "x"}, {"E", "a#b"}}},
      {"F='lit $HOME \\n'\n", {{"F", "lit $HOME \\n"}}},
      {"G=\"a\\nb \\\"q\\\" \\$X\"  # c\n", {{"G", "a\nb \"q\" $X"}}},
      {"H=\"multi\nline\"\nI=", {{"H", "multi\nline"}, {"I", ""}}},
      {"J=1\nK=${J}-$J-$UNSET-${PRESET}\n", {{"J", "1"}, {"K", "1-1--pre"}}},
      {"L=price\\$5 $\n", {{"L", "price$5 $"}}},
      {"M.N_0=ok", {{"M.N_0", "ok"}}},
      {"\xEF\xBB\xBFO=bom\n", {{"O", "bom"}}},
  };
  // PRESET lives only in env, so ${PRESET} expanding to pre shows that expansion reads the
  // environment as well as the file.
  MapEnv env(std::map<std::string, std::string>{{"PRESET", "pre"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_dotenv(c.text, env);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.want);
  }
}

TEST(Dotenv, RejectsMalformedText) {
  MapEnv env;
  // Among the rejected texts: no '=', an empty key, a key starting with a digit, unterminated
  // quotes, and text after a closing quote.
  for (std::string_view text : {"no_equals\n", "=value\n", "1A=x\n", "A=\"open\n", "A='open\n",
                                "A='x' trailing\n", "A=\"x\"y\n", "A=\xff\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_dotenv(text, env));
  }
}

class DotenvPlacesTest : public ::testing::Test {
 protected:
  TempDir root;
  // work sits two levels under the root so that project, above it, can hold the nearest parent's
  // file.
  std::filesystem::path work() const { return root.path() / "project" / "sub"; }
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path exe() const { return root.path() / "bin"; }
  DotenvPlaces places() const { return {work(), home(), exe()}; }
  void SetUp() override {
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(exe());
  }
};

TEST_F(DotenvPlacesTest, FirstLoadablePlaceWins) {
  struct Case {
    std::string name;
    bool in_work, in_parent, in_home, in_exe;
    const char* malformed;  // which file is malformed, if any
    std::string want;       // the value of WHO, or "" for none
  };
  // The search order is the working directory, its nearest parent, home/.morlith, then beside the
  // executable, and the first file that loads wins. A malformed working-directory file skips the
  // parents and goes on to home.
  const Case cases[] = {
      {"work dir first", true, true, true, true, nullptr, "work"},
      {"nearest parent", false, true, true, true, nullptr, "parent"},
      {"then home", false, false, true, true, nullptr, "home"},
      {"then beside the executable", false, false, false, true, nullptr, "exe"},
      {"none", false, false, false, false, nullptr, ""},
      {"malformed work file falls to home, not to the parent", true, true, true, true, "work",
       "home"},
      {"malformed home file falls to the executable", false, false, true, true, "home", "exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root, since the fixture's SetUp runs once per test, not once
    // per case.
    std::filesystem::remove_all(root.path());
    SetUp();
    auto put = [&](const std::filesystem::path& file, const char* who) {
      const bool bad = c.malformed && std::string(c.malformed) == who;
      // An unterminated double quote makes the file malformed.
      write_text(file, bad ? std::string("WHO=\"unterminated\n") : "WHO=" + std::string(who) + "\n");
    };
    if (c.in_work) put(work() / ".env", "work");
    if (c.in_parent) put(work().parent_path() / ".env", "parent");
    if (c.in_home) put(home() / ".morlith" / ".env", "home");
    if (c.in_exe) put(exe() / ".env", "exe");
    MapEnv env;
    (void)load_dotenv(places(), env);
    EXPECT_EQ(env.get("WHO").value_or(""), c.want);
  }
}

TEST_F(DotenvPlacesTest, NeverOverridesAndSkipsMissingHome) {
  // The environment's A wins over both lines of the file, while B, unset before, is taken. The
  // returned path names the file that was loaded.
  write_text(work() / ".env", "A=file\nB=file\nA=second\n");
  MapEnv env(std::map<std::string, std::string>{{"A", "env"}});
  auto loaded = load_dotenv(places(), env);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, work() / ".env");
  EXPECT_EQ(env.get("A"), "env");
  EXPECT_EQ(env.get("B"), "file");

  std::filesystem::remove(work() / ".env");
  write_text(exe() / ".env", "C=exe\n");
  MapEnv env2;
  (void)load_dotenv({work(), std::nullopt, exe()}, env2);
  EXPECT_EQ(env2.get("C"), "exe");
}

TEST(LegacyVariables, CopiedOnlyIntoUnsetOrInvalidCurrentVariables) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> want_port;
  };
  // An empty MORLITH_PORT counts as set and blocks the copy, while a current value that is
  // invalid, as its case name says, is replaced. nullopt means MORLITH_PORT stays unset.
  const Case cases[] = {
      {"copied when unset", {{"TALMERE_PORT", "5000"}}, "5000"},
      {"empty current counts as set", {{"MORLITH_PORT", ""}, {"TALMERE_PORT", "5000"}}, ""},
      {"current wins", {{"MORLITH_PORT", "6000"}, {"TALMERE_PORT", "5000"}}, "6000"},
      {"invalid current is replaced", {{"MORLITH_PORT", "\xff"}, {"TALMERE_PORT", "5000"}}, "5000"},
      {"invalid legacy is not copied", {{"TALMERE_PORT", "\xfe"}}, std::nullopt},
      {"neither", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env(c.vars);
    copy_legacy_variables(env);
    EXPECT_EQ(env.get("MORLITH_PORT"), c.want_port);
  }
}

TEST(LegacyVariables, AllNineteenSuffixesAndNothingElse) {
  std::map<std::string, std::string> vars;
  for (std::string_view s : kLegacySuffixes) vars["TALMERE_" + std::string(s)] = "v";
  // These two TALMERE_ names are expected to be absent from the suffix list, and the test checks
  // that they are left uncopied.
  vars["TALMERE_CONFIG"] = "c";
  vars["TALMERE_COMPUTER_EXECUTOR"] = "playwright";
  MapEnv env(vars);
  copy_legacy_variables(env);
  for (std::string_view s : kLegacySuffixes) {
    SCOPED_TRACE(s);
    EXPECT_EQ(env.get("MORLITH_" + std::string(s)), "v");
  }
  EXPECT_FALSE(env.get("MORLITH_CONFIG"));
  EXPECT_FALSE(env.get("MORLITH_COMPUTER_EXECUTOR"));
}

TEST(JoinHome, RelativeDirectoriesGoUnderHome) {
  struct Case {
    std::string name;
    std::optional<std::string> home;
    std::string data, prompts;
    std::string want_data, want_prompts;
  };
  // Relative paths are joined under HOME and absolute ones are left alone; without a usable HOME,
  // both stay relative.
  const Case cases[] = {
      {"defaults under home", "/h", ".morlith", "prompts", "/h/.morlith", "/h/prompts"},
      {"relative from the command line", "/h", "d/x", "p", "/h/d/x", "/h/p"},
      {"absolute stays", "/h", "/abs/d", "/abs/p", "/abs/d", "/abs/p"},
      {"no home: relative stays", std::nullopt, ".morlith", "prompts", ".morlith", "prompts"},
      {"invalid home: relative stays", "\xff", ".morlith", "prompts", ".morlith", "prompts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    if (c.home) env.set("HOME", *c.home);
    Args a;
    a.data_dir = c.data;
    a.prompts_dir = c.prompts;
    join_home(a, env);
    EXPECT_EQ(a.data_dir, c.want_data);
    EXPECT_EQ(a.prompts_dir, c.want_prompts);
  }
}

// The final computer settings reach the variables the executor reads; an
// empty setting leaves its variable as it was.
TEST(ExportComputerSettings, SetsOnlyWhatTheSettingsHold) {
  MapEnv env({{"MORLITH_BROWSER_USE_BRIDGE_URL", "http://env.invalid/"},
              {"MORLITH_PLAYWRIGHT_STATE_DIR", "/from/env"}});
  Args a;
  a.browser_use_bridge_command = "/opt/bridge --json";
  a.playwright_state_dir = "/from/settings";
  export_computer_settings(a, env);
  // The whole map is compared, so no other variable may appear. The command is added and the state
  // directory is overwritten, while the bridge URL, empty in the settings, is kept from before.
  EXPECT_EQ(env.vars(), (std::map<std::string, std::string>{
                            {"MORLITH_BROWSER_USE_BRIDGE_COMMAND", "/opt/bridge --json"},
                            {"MORLITH_BROWSER_USE_BRIDGE_URL", "http://env.invalid/"},
                            {"MORLITH_PLAYWRIGHT_STATE_DIR", "/from/settings"},
                        }));
}

}  // namespace
}  // namespace morlith::startup
