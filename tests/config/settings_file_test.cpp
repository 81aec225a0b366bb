/*
 * Tests the JSON settings file behind Args. to_file_text writes every saved setting as one object
 * in a fixed key order, and save_to_file puts that text at a path. from_file_text and
 * load_from_file read it back under strict rules. merge_with_file fills each setting still at its
 * default from the file named by config, or, when config is unset or empty, config.json in
 * data_dir. The config path, the daemon flag and the subcommand are never saved. The fixture gives
 * each test a fresh temporary directory and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/args.hpp"

namespace morlith {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is passed as a
    // writable buffer. A failed ASSERT here stops the test before its body runs.
    std::string pattern = (fs::temp_directory_path() / "morlith-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  static void put(const fs::path& p, std::string_view bytes) {
    // The temporary stream is flushed and closed at the end of the statement, before the caller
    // reads the file, and binary mode writes the bytes unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Masks away the file-type bits, leaving the permissions with the setuid, setgid and sticky
    // bits.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// A settings record with every setting away from its default.
Args sample() {
  // The texts include a quote, a backslash, a newline, a tab and a control byte to exercise
  // escaping, and the numbers sit at their types' maxima or at zero.
  Args a;
  a.port = 5100;
  a.upstream = "https://up.example/v1";
  a.api_key = "sk-\"quoted\"\\";
  a.client_api_key = "client\n\ttab";
  a.model_map = R"({"a":"b"})";
  a.max_body_mb = 7;
  a.vision_upstream = "https://vision.example";
  a.vision_api_key = "vk\x01";
  a.vision_model = "视觉模型";
  a.vision_endpoint = "v1/chat";
  a.chinese_thinking = true;
  a.prompts_dir = "/srv/prompts";
  a.data_dir = "/srv/data";
  a.token_anomaly_prompt_max = 4294967295u;
  a.token_anomaly_spike_ratio = 0.1;
  a.token_anomaly_burn_window = 18446744073709551615u;
  a.token_anomaly_burn_rate = 1;
  a.allowed_mcp_servers = "a,b";
  a.allowed_computer_displays = "d1";
  a.computer_executor = "playwright";
  a.computer_executor_timeout_secs = 0;
  a.mcp_executor_config = "[]";
  a.mcp_executor_timeout_secs = 9;
  a.playwright_state_dir = "/tmp/pw";
  a.browser_use_bridge_url = "http://127.0.0.1:9";
  a.browser_use_bridge_command = "bridge --x";
  a.cache_max_mb = 3;
  return a;
}

TEST_F(SettingsFileTest, WrittenLayoutOfTheDefaults) {
  Args a;
  // These three are set only to show that none of them reaches the file.
  a.config = "/ignored.json";
  a.daemon = true;
  a.command = CliCommand::kStart;
  auto text = a.to_file_text();
  ASSERT_TRUE(text) << text.error().report();
  // The layout uses a two-space indent and one key per line in a fixed order. The ratio always has
  // a decimal point, and no newline follows the closing brace.
  EXPECT_EQ(*text,
            "{\n"
            "  \"port\": 4444,\n"
            "  \"upstream\": \"https://openrouter.ai/api/v1\",\n"
            "  \"api_key\": \"\",\n"
            "  \"client_api_key\": \"\",\n"
            "  \"model_map\": \"{}\",\n"
            "  \"max_body_mb\": 100,\n"
            "  \"vision_upstream\": \"\",\n"
            "  \"vision_api_key\": \"\",\n"
            "  \"vision_model\": \"MiniMax-M1\",\n"
            "  \"vision_endpoint\": \"v1/coding_plan/vlm\",\n"
            "  \"chinese_thinking\": false,\n"
            "  \"prompts_dir\": \"prompts\",\n"
            "  \"data_dir\": \".morlith\",\n"
            "  \"token_anomaly_prompt_max\": 200000,\n"
            "  \"token_anomaly_spike_ratio\": 5.0,\n"
            "  \"token_anomaly_burn_window\": 120,\n"
            "  \"token_anomaly_burn_rate\": 500000,\n"
            "  \"allowed_mcp_servers\": \"\",\n"
            "  \"allowed_computer_displays\": \"\",\n"
            "  \"computer_executor\": \"disabled\",\n"
            "  \"computer_executor_timeout_secs\": 30,\n"
            "  \"mcp_executor_config\": \"\",\n"
            "  \"mcp_executor_timeout_secs\": 30,\n"
            "  \"playwright_state_dir\": \"\",\n"
            "  \"browser_use_bridge_url\": \"\",\n"
            "  \"browser_use_bridge_command\": \"\",\n"
            "  \"cache_max_mb\": 64\n"
            "}");
}

TEST_F(SettingsFileTest, EscapesAndRoundTrip) {
  Args a = sample();
  a.config = "x.json";
  a.daemon = true;
  a.command = CliCommand::kLogs;
  // Neither directory exists yet, so the save must create both.
  const fs::path path = dir_ / "nested" / "deeper" / "config.json";
  auto saved = a.save_to_file(path);
  ASSERT_TRUE(saved) << saved.error().report();
  const std::string text = read(path);
  EXPECT_NE(text.find(R"("api_key": "sk-\"quoted\"\\",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("client_api_key": "client\n\ttab",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("vision_api_key": "vk\u0001",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("vision_model": "视觉模型",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("token_anomaly_spike_ratio": 0.1,)"), std::string::npos) << text;

  Result<Args> back = Args::load_from_file(path);
  ASSERT_TRUE(back);
  // Loading yields only the saved settings, so the comparison uses a fresh sample without the
  // three values set above.
  Args want = sample();  // no settings-file path, no flag, no subcommand
  EXPECT_EQ(*back, want);
}

TEST_F(SettingsFileTest, SavedFileIsOwnerOnlyEvenOverAWiderOne) {
  const fs::path path = dir_ / "config.json";
  put(path, "old");
  // The file starts wider than owner-only, so the check shows that the save sets the mode rather
  // than keeping it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(sample().save_to_file(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(Args::load_from_file(path));

  const fs::path fresh = dir_ / "fresh" / "config.json";
  // Here the directory is new as well.
  ASSERT_TRUE(Args{}.save_to_file(fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);
  // Nothing but the file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "fresh"), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTest, SaveThroughASymbolicLinkKeepsTheLink) {
  const fs::path real = dir_ / "dotfiles" / "morlith.json";
  fs::create_directories(real.parent_path());
  put(real, "old");
  const fs::path link = dir_ / "config.json";
  // The link target is relative and is resolved against the link's own directory.
  fs::create_symlink("dotfiles/morlith.json", link);
  ASSERT_TRUE(sample().save_to_file(link));
  // The save wrote through to the target rather than replacing the link with a regular file.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(Args::load_from_file(real));
  EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(SettingsFileTest, SaveFailures) {
  // The parent cannot be created: a file is in the way.
  put(dir_ / "blocker", "x");
  // blocker is a regular file, so no directory can be made under it and the save reports failure.
  auto r = Args{}.save_to_file(dir_ / "blocker" / "sub" / "config.json");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir_ / "blocker" / "sub"));

  // A directory setting that is not UTF-8 cannot be written; an existing
  // file stays as it was.
  const fs::path path = dir_ / "config.json";
  put(path, "previous");
  Args bad;
  // An invalid byte in a path setting makes the save fail before the existing file is touched, as
  // its unchanged content shows.
  bad.data_dir = std::string("/srv/\xff");
  auto w = bad.save_to_file(path);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read(path), "previous");
}

TEST_F(SettingsFileTest, NonFiniteRatioIsWrittenAsNullAndReadsBackAsNaN) {
  // Infinities do not round-trip: all three values are written as null, and null reads back as
  // NaN.
  for (double ratio : {std::nan(""), double{INFINITY}, -double{INFINITY}}) {
    SCOPED_TRACE(ratio);
    Args a = sample();
    a.token_anomaly_spike_ratio = ratio;
    const fs::path path = dir_ / "config.json";
    ASSERT_TRUE(a.save_to_file(path));
    EXPECT_NE(read(path).find("\"token_anomaly_spike_ratio\": null,"), std::string::npos);
    Result<Args> back = Args::load_from_file(path);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::isnan(back->token_anomaly_spike_ratio));
    // The rest of the file is still read normally.
    EXPECT_EQ(back->port, 5100);
  }
}

// Relies on the defaults always encoding, which WrittenLayoutOfTheDefaults checks.
std::string defaults_text() { return *Args{}.to_file_text(); }

// `text` with the value of `key` replaced by `value` (JSON text).
std::string with_value(std::string_view key, std::string_view value) {
  std::string text = defaults_text();
  // Every key is written as its quoted name, a colon and one space, so this match ends where the
  // value begins.
  const std::string needle = "\"" + std::string(key) + "\": ";
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << key;
  const size_t from = at + needle.size();
  size_t to = text.find('\n', from);
  // Every line but the last ends in a comma, which must stay. For port, the four characters of
  // 4444 are replaced and the comma kept. The last key, cache_max_mb, has no comma.
  if (text[to - 1] == ',') --to;
  text.replace(from, to - from, value);
  return text;
}

std::string without_line(std::string_view key) {
  std::string text = defaults_text();
  const size_t at = text.find("  \"" + std::string(key) + "\"");
  // Removes the key's whole line together with its newline.
  text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

TEST_F(SettingsFileTest, AcceptedVariants) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Args&)> check;
  };
  // Skipped values are not held to the nesting limit of decoded ones.
  std::string with_unknown = defaults_text();
  // Offset 2 is just past the opening brace and its newline, so the new keys come first. "Port"
  // differs from "port" only in case, so it is one more unknown key.
  with_unknown.insert(2, "  \"extra\": {\"deep\": [1, null, " + std::string(200, '[') +
                             std::string(200, ']') + "]},\n  \"Port\": \"x\",\n");
  // The array lists the values in the object's key order, 27 in all, so 1, 2, 3 and 4 land on the
  // prompt limit, the ratio, the burn window and the burn rate.
  std::string array = "[4445, \"u\", \"\", \"\", \"{}\", 100, \"\", \"\", \"m\", \"e\", true, "
                      "\"p\", \"d\", 1, 2, 3, 4, \"\", \"\", \"disabled\", 30, \"\", 30, \"\", "
                      "\"\", \"\", 5]";
  const Case cases[] = {
      {"unknown keys are skipped", with_unknown, [](const Args& a) { EXPECT_EQ(a, Args{}); }},
      {"array form", array,
       [](const Args& a) {
         EXPECT_EQ(a.port, 4445);
         EXPECT_EQ(a.upstream, "u");
         EXPECT_TRUE(a.chinese_thinking);
         EXPECT_EQ(a.data_dir, "d");
         // An integer in the ratio's place is taken as a float.
         EXPECT_EQ(a.token_anomaly_spike_ratio, 2.0);
         EXPECT_EQ(a.token_anomaly_burn_rate, 4u);
         EXPECT_EQ(a.cache_max_mb, 5u);
       }},
      {"integer ratio", with_value("token_anomaly_spike_ratio", "3"),
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_spike_ratio, 3.0); }},
      {"exponent ratio", with_value("token_anomaly_spike_ratio", "-2.5e-1"),
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_spike_ratio, -0.25); }},
      {"port bounds", with_value("port", "65535"), [](const Args& a) { EXPECT_EQ(a.port, 65535); }},
      {"u32 bound", with_value("token_anomaly_burn_rate", "4294967295"),
       [](const Args& a) { EXPECT_EQ(a.token_anomaly_burn_rate, 4294967295u); }},
      {"whitespace around", "\n\t " + defaults_text() + " \r\n",
       [](const Args& a) { EXPECT_EQ(a, Args{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Args> a = Args::from_file_text(c.text);
    ASSERT_TRUE(a) << c.text;
    c.check(*a);
  }
}

// Files written before the request cache had a budget lack its key. They
// load with every value they hold and the budget at its default, and a
// merge still takes them.
TEST_F(SettingsFileTest, AFileOfAnEarlierVersionStillLoads) {
  std::string text = *sample().to_file_text();
  // The budget is the last key, so removing it with the comma before it leaves valid JSON, as the
  // next check confirms.
  const std::string budget = ",\n  \"cache_max_mb\": 3";
  const size_t at = text.find(budget);
  ASSERT_NE(at, std::string::npos) << text;
  text.erase(at, budget.size());
  ASSERT_TRUE(text.ends_with("\"browser_use_bridge_command\": \"bridge --x\"\n}")) << text;
  Args want = sample();
  want.cache_max_mb = kDefaultCacheMaxMb;
  const Result<Args> loaded = Args::from_file_text(text);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(*loaded, want);

  put(dir_ / "config.json", text);
  Args mine;
  // The merge looks for config.json in data_dir, where the shortened text was put.
  mine.data_dir = dir_;
  want.data_dir = dir_;  // not the default, so not taken from the file
  EXPECT_EQ(Args(mine).merge_with_file(), want);
  mine.cache_max_mb = 16;
  // A budget away from its default stays as given.
  EXPECT_EQ(Args(mine).merge_with_file().cache_max_mb, 16u);

  // These are 26 values, one fewer than the full form, so the array may also end before the
  // budget.
  const Result<Args> array = Args::from_file_text(
      "[4445, \"u\", \"\", \"\", \"{}\", 100, \"\", \"\", \"m\", \"e\", true, \"p\", \"d\", 1, 2, "
      "3, 4, \"\", \"\", \"disabled\", 30, \"\", 30, \"\", \"\", \"bridge\"]");
  ASSERT_TRUE(array) << array.error().report();
  EXPECT_EQ(array->browser_use_bridge_command, "bridge");
  EXPECT_EQ(array->cache_max_mb, kDefaultCacheMaxMb);
}

// Every breach of the reading rules rejects the whole file, and a merge with
// such a file changes nothing, not even the keys it has.
TEST_F(SettingsFileTest, MalformedFilesChangeNothing) {
  std::string duplicated = defaults_text();
  // Adds a second "port" ahead of the existing one.
  duplicated.insert(2, "  \"port\": 1,\n");
  struct Case {
    const char* name;
    std::string text;
  };
  // Only the last key, the cache budget, may be absent. Any other missing key fails, as do a wrong
  // JSON type, an integer written as a float, a value outside its type, trailing text, a
  // byte-order mark, bad UTF-8 and a wrong array length. The case-sensitivity case turns the only
  // "port" into "Port", which leaves port missing, whereas the same key beside a real port was
  // skipped as unknown.
  const Case cases[] = {
      {"missing key", without_line("browser_use_bridge_command")},
      {"missing first key", without_line("port")},
      {"duplicate key", duplicated},
      {"null string", with_value("api_key", "null")},
      {"null integer", with_value("port", "null")},
      {"float for integer", with_value("max_body_mb", "100.0")},
      {"exponent for integer", with_value("max_body_mb", "1e2")},
      {"negative port", with_value("port", "-1")},
      {"port too large", with_value("port", "65536")},
      {"u32 too large", with_value("token_anomaly_prompt_max", "4294967296")},
      {"u64 too large", with_value("mcp_executor_timeout_secs", "18446744073709551616")},
      {"string for integer", with_value("port", "\"4444\"")},
      {"integer for string", with_value("upstream", "5")},
      {"string for flag", with_value("chinese_thinking", "\"true\"")},
      {"number for flag", with_value("chinese_thinking", "1")},
      {"string for ratio", with_value("token_anomaly_spike_ratio", "\"5\"")},
      {"string for the cache budget", with_value("cache_max_mb", "\"64\"")},
      {"negative cache budget", with_value("cache_max_mb", "-1")},
      {"text after the object", defaults_text() + " {}"},
      {"byte-order mark", "\xEF\xBB\xBF" + defaults_text()},
      {"not UTF-8", with_value("api_key", "\"\xC3\x28\"")},
      {"not an object", "\"settings\""},
      {"empty", ""},
      {"array too short", "[4444]"},
      {"array too long",
       "[4445, \"u\", \"\", \"\", \"{}\", 100, \"\", \"\", \"m\", \"e\", true, \"p\", \"d\", 1, 2, "
       "3, 4, \"\", \"\", \"disabled\", 30, \"\", 30, \"\", \"\", \"\", 64, \"extra\"]"},
      {"keys are case-sensitive", with_value("port", "1").replace(5, 4, "Port")},
      {"truncated", defaults_text().substr(0, 100)},
  };
  Args mine;  // all defaults: a usable file would replace every setting
  mine.data_dir = dir_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Args::from_file_text(c.text)) << c.text;
    // The bad text goes where the merge looks for it: config.json in data_dir.
    put(dir_ / "config.json", c.text);
    EXPECT_EQ(Args(mine).merge_with_file(), mine);
  }
  fs::remove(dir_ / "config.json");
  const Result<Args> missing = Args::load_from_file(dir_ / "config.json");
  ASSERT_FALSE(missing);
  // The message carries the system's error text and number.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Args(mine).merge_with_file(), mine);
  EXPECT_FALSE(Args::load_from_file(dir_));  // a directory
}

// A file that does not load says why, so that start-up can tell the user.
TEST_F(SettingsFileTest, LoadFailuresSayWhy) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view cause;
  };
  const Case cases[] = {
      {"missing key", without_line("port"), "missing field `port` at line"},
      {"string for integer", with_value("port", "\"4444\""), "invalid type: string \"4444\""},
      {"not UTF-8", with_value("api_key", "\"\xC3\x28\""), "stream did not contain valid UTF-8"},
      {"truncated", defaults_text().substr(0, 100), "EOF while parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir_ / "config.json", c.text);
    const Result<Args> loaded = Args::load_from_file(dir_ / "config.json");
    ASSERT_FALSE(loaded);
    // Only a telling fragment is checked, not the whole message.
    EXPECT_NE(loaded.error().message().find(c.cause), std::string::npos) << loaded.error().message();
  }
  const Result<Args> directory = Args::load_from_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

TEST_F(SettingsFileTest, MergeTakesTheFileWhereTheSettingIsStillTheDefault) {
  Args file = sample();
  file.data_dir = "/from/file/data";
  file.prompts_dir = "/from/file/prompts";
  // The file is saved under its default name, but each case below reaches it through config.
  ASSERT_TRUE(file.save_to_file(dir_ / "config.json"));

  struct Case {
    const char* name;
    std::function<void(Args&)> set;  // the settings before the merge
    std::function<void(const Args&)> check;
  };
  // A setting counts as given only when it differs from its default, and each member is decided on
  // its own. Texts compare as bytes, so "Disabled" and an empty upstream stay. A ratio next to 5.0
  // takes the file, while 5.01 and NaN stay. The subcommand and the daemon flag are never taken
  // from the file.
  const Case cases[] = {
      {"all defaults take the file", [](Args&) {},
       [&](const Args& m) {
         Args want = file;
         // config is never saved, so the merged record keeps its own.
         want.config = m.config;
         EXPECT_EQ(m, want);
       }},
      {"a port given as its default counts as not given", [](Args& a) { a.port = 4444; },
       [](const Args& m) { EXPECT_EQ(m.port, 5100); }},
      {"a non-default port stays", [](Args& a) { a.port = 4000; },
       [](const Args& m) {
         EXPECT_EQ(m.port, 4000);
         EXPECT_EQ(m.max_body_mb, 7u);  // each member by itself
       }},
      {"a non-default text stays", [](Args& a) { a.upstream = "https://mine"; },
       [](const Args& m) {
         EXPECT_EQ(m.upstream, "https://mine");
         EXPECT_EQ(m.api_key, "sk-\"quoted\"\\");
       }},
      {"texts compare as bytes", [](Args& a) { a.computer_executor = "Disabled"; },
       [](const Args& m) { EXPECT_EQ(m.computer_executor, "Disabled"); }},
      {"an empty upstream is not the default", [](Args& a) { a.upstream = ""; },
       [](const Args& m) { EXPECT_EQ(m.upstream, ""); }},
      {"chinese_thinking true stays", [](Args& a) { a.chinese_thinking = true; },
       [](const Args& m) { EXPECT_TRUE(m.chinese_thinking); }},
      {"the ratio within epsilon of 5.0 takes the file",
       [](Args& a) { a.token_anomaly_spike_ratio = 5.0 + 1e-16; },
       [](const Args& m) { EXPECT_EQ(m.token_anomaly_spike_ratio, 0.1); }},
      {"another ratio stays", [](Args& a) { a.token_anomaly_spike_ratio = 5.01; },
       [](const Args& m) { EXPECT_EQ(m.token_anomaly_spike_ratio, 5.01); }},
      {"a NaN ratio stays", [](Args& a) { a.token_anomaly_spike_ratio = std::nan(""); },
       [](const Args& m) { EXPECT_TRUE(std::isnan(m.token_anomaly_spike_ratio)); }},
      {"a cache budget given stays", [](Args& a) { a.cache_max_mb = 0; },
       [](const Args& m) { EXPECT_EQ(m.cache_max_mb, 0u); }},
      {"zero timeouts stay", [](Args& a) { a.mcp_executor_timeout_secs = 0; },
       [](const Args& m) {
         EXPECT_EQ(m.mcp_executor_timeout_secs, 0u);
         // sample() sets this timeout to 0, so this 0 came from the file.
         EXPECT_EQ(m.computer_executor_timeout_secs, 0u);  // from the file
       }},
      {"subcommand and flag stay", [](Args& a) {
         a.command = CliCommand::kTui;
         a.daemon = true;
       },
       [](const Args& m) {
         EXPECT_EQ(m.command, CliCommand::kTui);
         EXPECT_TRUE(m.daemon);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args a;
    a.config = (dir_ / "config.json").string();
    c.set(a);
    // merge_with_file is called on an rvalue, so the settings move in and the merged record comes
    // back.
    const Args merged = std::move(a).merge_with_file();
    EXPECT_EQ(merged.config, (dir_ / "config.json").string());
    c.check(merged);
  }
}

TEST_F(SettingsFileTest, MergeComparesDirectoriesAsPaths) {
  Args file;
  file.data_dir = "/from/file/data";
  file.prompts_dir = "/from/file/prompts";
  // A non-default file name, reachable only through config.
  const fs::path path = dir_ / "settings.json";
  ASSERT_TRUE(file.save_to_file(path));

  struct Case {
    const char* data_dir;
    const char* prompts_dir;
    bool takes_file;
  };
  // Trailing slashes and a trailing "." still count as the default directory. A "./" prefix, an
  // absolute path, a change of case or a ".." part do not.
  const Case cases[] = {
      {".morlith", "prompts", true},
      {".morlith/", "prompts/", true},
      {".morlith//", "prompts//", true},
      {".morlith/.", "prompts/.", true},
      {"./.morlith", "./prompts", false},
      {"/home/u/.morlith", "/home/u/prompts", false},
      {".Morlith", "Prompts", false},
      {".morlith/x/..", "prompts/x/..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir);
    Args a;
    a.config = path.string();
    a.data_dir = c.data_dir;
    a.prompts_dir = c.prompts_dir;
    const Args m = std::move(a).merge_with_file();
    // Both directories go the same way in each case: both from the file, or both as given.
    EXPECT_EQ(m.data_dir, c.takes_file ? fs::path("/from/file/data") : fs::path(c.data_dir));
    EXPECT_EQ(m.prompts_dir,
              c.takes_file ? fs::path("/from/file/prompts") : fs::path(c.prompts_dir));
  }
}

TEST_F(SettingsFileTest, MergeFindsTheFile) {
  Args in_data_dir;
  in_data_dir.port = 1111;
  // default_config_path(dir_) is dir_/config.json, which is where a merge looks when data_dir is
  // dir_ and config is unset.
  ASSERT_TRUE(in_data_dir.save_to_file(Args::default_config_path(dir_)));
  Args elsewhere;
  elsewhere.port = 2222;
  elsewhere.data_dir = "/somewhere/else";
  ASSERT_TRUE(elsewhere.save_to_file(dir_ / "other.json"));

  Args a;
  a.data_dir = dir_;
  EXPECT_EQ(Args(a).merge_with_file().port, 1111);

  a.config = "";  // present but empty: as if absent
  EXPECT_EQ(Args(a).merge_with_file().port, 1111);

  // An explicit config wins over the file in data_dir.
  a.config = (dir_ / "other.json").string();
  const Args m = Args(a).merge_with_file();
  EXPECT_EQ(m.port, 2222);
  // The directory in the file is not taken (ours is no longer the default)
  // and does not change where the file was read from.
  EXPECT_EQ(m.data_dir, dir_);

  a.config = (dir_ / "missing.json").string();
  // With a missing file, the settings come back unchanged.
  EXPECT_EQ(Args(a).merge_with_file(), a);
  EXPECT_EQ(Args::default_config_path("/d"), fs::path("/d/config.json"));
}

TEST(PickStr, ComparesBytes) {
  // pick_str(mine, default, file) returns file only when mine equals default byte for byte. A
  // trailing space is enough to keep mine.
  EXPECT_EQ(pick_str("{}", "{}", "file"), "file");
  EXPECT_EQ(pick_str("{} ", "{}", "file"), "{} ");
  EXPECT_EQ(pick_str("", "", ""), "");
  EXPECT_EQ(pick_str("mine", "", "file"), "mine");
}

}  // namespace
}  // namespace morlith
