/*
 * Tests inject and remove, which edit the config.toml found under HOME/.zorov in place. TempHome
 * and ScopedHome set HOME for each case, and LogCapture collects records as "level message"
 * strings that are compared whole. Golden files located through MORLITH_SOURCE_DIR pin the exact
 * bytes after inject and after remove. Further tests check that missing, unreadable or malformed
 * files are left untouched with one warning, that mode, owner and symbolic links survive, and that
 * no temporary file is left. During inject the user's own model_provider is saved into
 * data_dir/zorov_model_provider.toml, and remove puts it back.
 */
#include "zorov_config/zorov_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace morlith::zorov_config {
namespace {

namespace fs = std::filesystem;
using testing::file_inode;
using testing::file_mode;
using testing::records_of;
using testing_support::LogCapture;
using testing::read_file;
using testing::ScopedHome;
using testing::TempHome;

using Records = std::vector<std::string>;

// Expected log records, compared as exact strings; injected() puts the port in the text of its
// record.
const std::string kUpdated = "info zorov config.toml 已包含 morlith 配置，已更新端口";
const std::string kRemoved = "info 已从 zorov config.toml 移除 morlith 配置";

std::string injected(int port) {
  return "info 已将 morlith 配置注入 zorov config.toml (port=" + std::to_string(port) + ")";
}

// Without MORLITH_SOURCE_DIR the golden files are looked up relative to the current directory, so
// the tests then have to run from the source tree.
fs::path golden(const std::string& name) {
  const char* source = std::getenv("MORLITH_SOURCE_DIR");
  return fs::path(source ? source : ".") / "tests" / "zorov_config" / "golden" / name;
}

// The files in the directory of config.toml: only config.toml itself, no
// temporary sibling left behind.
std::vector<std::string> zorov_dir_entries(const TempHome& home) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.config().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Each case: golden/<name>.before.toml is injected (must then equal
// <name>.inject.toml byte for byte), and the result removed again (must equal
// <name>.remove.toml).
TEST(ZorovConfig, InjectAndRemoveChangeOnlyTheEntry) {
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string api_key;
    std::string inject_log;
  };
  // inject_log is the single record expected from inject; which record applies depends on the
  // content of that case's .before.toml.
  const Case cases[] = {
      {"empty", 4444, "", injected(4444)},
      {"reinject", 5555, "sk-new", kUpdated},
      {"user_key", 5555, "sk-local", kUpdated},
      {"other_provider", 4444, "sk-local", injected(4444)},
      {"comments", 4444, "sk-local", injected(4444)},
      {"dotted", 4444, "sk-local", kUpdated},
      {"inline", 4444, "", injected(4444)},
      {"old_key", 4444, "", kUpdated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Mode 0640 is chosen so the checks after each rewrite can tell a kept mode from a default
    // one.
    home.write_config(read_file(golden(c.name + ".before.toml")), 0640);
    {
      LogCapture logs;
      zorov_config::inject(c.port, c.api_key, home.data_dir());
      EXPECT_EQ(records_of(logs), Records{c.inject_log});
    }
    EXPECT_EQ(read_file(home.config()), read_file(golden(c.name + ".inject.toml")));
    EXPECT_EQ(file_mode(home.config()), 0640u);
    {
      LogCapture logs;
      zorov_config::remove(home.data_dir());
      EXPECT_EQ(records_of(logs), Records{kRemoved});
    }
    EXPECT_EQ(read_file(home.config()), read_file(golden(c.name + ".remove.toml")));
    EXPECT_EQ(file_mode(home.config()), 0640u);
    // A rewrite must not leave a temporary sibling file next to config.toml.
    EXPECT_EQ(zorov_dir_entries(home), std::vector<std::string>{"config.toml"});
  }
}

TEST(ZorovConfig, InjectingTwiceKeepsOneEntryWithTheLastPort) {
  TempHome home;
  home.write_config("model = \"o3\"\n");
  LogCapture logs;
  zorov_config::inject(4444, "k1", home.data_dir());
  zorov_config::inject(5555, "k2", home.data_dir());
  // The second inject finds the first entry, so it logs a different record and does not add a
  // second provider: model_providers holds exactly one table.
  EXPECT_EQ(records_of(logs), (Records{injected(4444), kUpdated}));
  const auto doc = ::toml::parse_file(home.config().string());
  EXPECT_EQ(doc["model_providers"].as_table()->size(), 1u);
  EXPECT_EQ(doc["model_providers"]["custom"]["base_url"].value<std::string>(),
            "http://127.0.0.1:5555/v1");
  EXPECT_EQ(doc["model_providers"]["custom"]["http_headers"]["Authorization"].value<std::string>(), "Bearer k2");
  EXPECT_EQ(doc["model"].value<std::string>(), "o3");
}

TEST(ZorovConfig, PathComesFromHome) {
  struct Case {
    const char* home;
    std::optional<fs::path> want;
  };
  // An unset or empty HOME gives no path, and so does a HOME that is not valid UTF-8, while valid
  // non-ASCII UTF-8 is kept byte for byte.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"/home/\xff\xfe", std::nullopt},
      {"/home/u", fs::path("/home/u/.zorov/config.toml")},
      {"/home/z\xC3\xA9", fs::path("/home/z\xC3\xA9/.zorov/config.toml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    ScopedHome home(c.home);
    EXPECT_EQ(zorov_config_path(), c.want);
  }
}

// Without HOME only inject logs a warning; remove stays silent, and neither call creates the data
// directory.
TEST(ZorovConfig, WithoutHomeOnlyInjectLogs) {
  ScopedHome home(nullptr);
  const fs::path data_dir = fs::temp_directory_path() / "morlith-no-home-data";
  LogCapture logs;
  zorov_config::inject(4444, "k", data_dir);
  zorov_config::remove(data_dir);
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_EQ(records_of(logs), Records{"warning 无法确定 zorov config.toml 路径"});
}

// When the file is missing, inject warns once and remove logs nothing. Neither call creates the
// .zorov directory, and when the directory exists but the file does not, inject still leaves the
// directory empty.
TEST(ZorovConfig, MissingFileIsNeverCreated) {
  TempHome home;
  {
    LogCapture logs;
    zorov_config::inject(4444, "k", home.data_dir());
    zorov_config::remove(home.data_dir());
    EXPECT_EQ(records_of(logs),
              Records{"warning zorov config.toml 未找到: " + home.config().string()});
  }
  EXPECT_FALSE(fs::exists(home.config().parent_path()));

  fs::create_directory(home.config().parent_path());
  zorov_config::inject(4444, "k", home.data_dir());
  EXPECT_FALSE(fs::exists(home.config()));
  EXPECT_TRUE(fs::is_empty(home.config().parent_path()));
}

// A file that cannot be read or does not parse is left exactly as it was
// (same bytes, same inode: not rewritten) and the failure is logged.
TEST(ZorovConfig, UnreadableOrMalformedFileIsLeftUntouched) {
  struct Case {
    std::string name;
    std::string text;
    std::string message_start;  // after "注入 zorov 配置失败: " / "移除 zorov 配置失败: "
  };
  const Case cases[] = {
      {"malformed", read_file(golden("malformed.before.toml")), "Error while parsing"},
      {"invalid UTF-8", "model = \"\xff\"\n", ""},  // message names the path
      {"providers is a string", "model_provider = \"custom\"\nmodel_providers = \"x\"\n",
       "\"model_providers\" is not a table"},
      {"providers is an array of tables", "[[model_providers]]\nname = \"x\"\n",
       "\"model_providers\" is not a table"},
      {"custom is a string", "model_providers = { custom = \"x\" }\n",
       "\"model_providers.custom\" is not a table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.write_config(c.text);
    // A rewrite that replaced the file would give it a new inode, so comparing inodes shows the
    // file was not rewritten even with the same bytes.
    const ino_t inode = file_inode(home.config());
    LogCapture logs;
    zorov_config::inject(4444, "k", home.data_dir());
    EXPECT_EQ(read_file(home.config()), c.text);
    EXPECT_EQ(file_inode(home.config()), inode);
    const Records records = records_of(logs);
    // Each failure yields exactly one warning: prefix, then the cause.
    ASSERT_EQ(records.size(), 1u);
    const std::string prefix = "warning 注入 zorov 配置失败: ";
    EXPECT_EQ(records[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(records[0].substr(prefix.size(), c.message_start.size()), c.message_start);
    if (c.name == "invalid UTF-8") {
      EXPECT_NE(records[0].find(home.config().string() + " is not valid UTF-8"),
                std::string::npos);
    }
  }
}

TEST(ZorovConfig, MalformedFileMessageIsTheParsers) {
  TempHome home;
  const std::string text = read_file(golden("malformed.before.toml"));
  home.write_config(text);
  LogCapture logs;
  zorov_config::inject(4444, "k", home.data_dir());
  zorov_config::remove(home.data_dir());
  EXPECT_EQ(read_file(home.config()), text);
  const Records records = records_of(logs);
  ASSERT_EQ(records.size(), 2u);
  // The parser's own text, with the position on a line of its own.
  for (const std::string& record : records) {
    EXPECT_NE(record.find("line 2"), std::string::npos) << record;
    EXPECT_NE(record.find(home.config().string()), std::string::npos) << record;
    EXPECT_NE(record.find('\n'), std::string::npos) << record;
  }
  EXPECT_EQ(records[0].rfind("warning 注入 zorov 配置失败: ", 0), 0u);
  EXPECT_EQ(records[1].rfind("warning 移除 zorov 配置失败: ", 0), 0u);
}

TEST(ZorovConfig, ReadFailureIsLogged) {
  TempHome home;
  fs::create_directories(home.config());  // a directory where the file should be
  LogCapture logs;
  zorov_config::inject(4444, "k", home.data_dir());
  zorov_config::remove(home.data_dir());
  // The read error text is the path, the OS description and its errno value, for both inject and
  // remove.
  const std::string cause = home.config().string() + ": Is a directory (os error 21)";
  EXPECT_EQ(records_of(logs), (Records{"warning 注入 zorov 配置失败: failed to read " + cause,
                                     "warning 移除 zorov 配置失败: failed to read " + cause}));
}

// None of these texts hold an entry of ours, so remove logs nothing and leaves the file untouched.
// A model_providers that is a string or an array of tables is not an error here, though inject
// reports one for it.
TEST(ZorovConfig, RemoveWithoutOurEntryDoesNotRewrite) {
  const std::string texts[] = {
      "",
      "model_provider = \"other\"\n[model_providers.other]\nname = \"o\"\n",
      "model_providers = \"x\"\n",
      "[[model_providers]]\nname = \"x\"\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TempHome home;
    home.write_config(text);
    const ino_t inode = file_inode(home.config());
    LogCapture logs;
    zorov_config::remove(home.data_dir());
    EXPECT_EQ(records_of(logs), Records{});
    EXPECT_EQ(read_file(home.config()), text);
    EXPECT_EQ(file_inode(home.config()), inode);
  }
}

TEST(ZorovConfig, ModeIsKept) {
  // 0400 is read-only for the owner, yet inject and remove still edit the file and the mode comes
  // back as it was.
  for (const mode_t mode : {0600u, 0644u, 0664u, 0400u}) {
    SCOPED_TRACE(mode);
    TempHome home;
    home.write_config("a = 1\n", mode);
    zorov_config::inject(4444, "k", home.data_dir());
    EXPECT_EQ(file_mode(home.config()), mode);
    EXPECT_NE(read_file(home.config()).find("4444"), std::string::npos);
    zorov_config::remove(home.data_dir());
    EXPECT_EQ(file_mode(home.config()), mode);
    EXPECT_EQ(read_file(home.config()), "a = 1\n");
  }
}

TEST(ZorovConfig, OwnerIsKeptWhenRunningAsRoot) {
  // Handing the file to uid 12345 and gid 23456 needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  TempHome home;
  home.write_config("a = 1\n");
  ASSERT_EQ(::chown(home.config().c_str(), 12345, 23456), 0);
  zorov_config::inject(4444, "k", home.data_dir());
  struct stat st {};
  ASSERT_EQ(::stat(home.config().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_NE(read_file(home.config()).find("4444"), std::string::npos);
}

TEST(ZorovConfig, SymbolicLinkStaysALink) {
  TempHome home;
  const fs::path real = home.dir() / "dotfiles" / "zorov.toml";
  fs::create_directories(real.parent_path());
  testing::write_file(real, "a = 1\n");
  fs::create_directories(home.config().parent_path());
  // The link target is relative to the link's directory; the edit must go through to the real file
  // and leave the link itself in place.
  fs::create_symlink("../dotfiles/zorov.toml", home.config());

  zorov_config::inject(4444, "k", home.data_dir());
  EXPECT_TRUE(fs::is_symlink(home.config()));
  EXPECT_NE(read_file(real).find("http://127.0.0.1:4444/v1"), std::string::npos);
  zorov_config::remove(home.data_dir());
  EXPECT_TRUE(fs::is_symlink(home.config()));
  EXPECT_EQ(read_file(real), "a = 1\n");
}

TEST(ZorovConfig, ApiKeyIsWrittenAsPlainTextThatReadsBack) {
  // Quotes, backslash, newline, tab, non-ASCII and a control character must all be escaped so the
  // key parses back exactly; the empty key must write no Authorization at all.
  const std::string keys[] = {"", "sk-\"quoted\" \\ back", "line\nbreak\ttab", "clé-🔑", "\x01"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    TempHome home;
    home.write_config("");
    zorov_config::inject(4444, key, home.data_dir());
    const auto doc = ::toml::parse_file(home.config().string());
    const auto bearer = doc["model_providers"]["custom"]["http_headers"]["Authorization"].value<std::string>();
    EXPECT_EQ(bearer, key.empty() ? std::nullopt : std::optional<std::string>("Bearer " + key));
  }
}

TEST(ZorovConfig, WindowsLineEndsAreKept) {
  TempHome home;
  // CRLF line ends throughout. inject puts model_provider after the last top-level key and before
  // the blank line, and uses CRLF on every line it adds.
  home.write_config("# c\r\nmodel = \"o3\"\r\n\r\n[model_providers.custom]\r\nname = \"x\"\r\n");
  zorov_config::inject(4444, "k", home.data_dir());
  EXPECT_EQ(read_file(home.config()),
            "# c\r\nmodel = \"o3\"\r\nmodel_provider = \"custom\"\r\n\r\n"
            "[model_providers.custom]\r\nname = \"custom\"\r\n"
            "base_url = \"http://127.0.0.1:4444/v1\"\r\nrequires_openai_auth = false\r\n"
            "http_headers = { Authorization = \"Bearer k\" }\r\nwire_api = \"responses\"\r\n");
  zorov_config::remove(home.data_dir());
  // remove takes out the whole custom table, including the name key the user had written there,
  // and also the blank line before it.
  EXPECT_EQ(read_file(home.config()), "# c\r\nmodel = \"o3\"\r\n");
}

// The user's own "model_provider" survives a run of the gateway, also one
// that ended without removing the entry, and is kept in a file of mode 0600.
TEST(ZorovConfig, UsersOwnProviderIsPutBack) {
  struct Case {
    std::string name;
    std::string before;
    // With crash set, a second inject runs without a remove in between; the value saved by the
    // first inject must not be overwritten by "custom".
    bool crash;  // a second inject without remove in between
  };
  const Case cases[] = {
      {"string", "model_provider = \"other\" # mine\nmodel = \"o3\"\n", false},
      {"after a crash", "model_provider = \"other\" # mine\nmodel = \"o3\"\n", true},
      {"not a string", "model_provider = [\"a\", 2]\n", false},
      {"none", "model = \"o3\"\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.write_config(c.before);
    zorov_config::inject(4444, "k", home.data_dir());
    EXPECT_EQ(::toml::parse_file(home.config().string())["model_provider"].value<std::string>(), "custom");
    const fs::path saved = home.data_dir() / "zorov_model_provider.toml";
    // "none" has no model_provider of its own, so no file is saved; the other cases save one in a
    // file of mode 0600.
    const bool has_own = c.name != "none";
    EXPECT_EQ(fs::exists(saved), has_own);
    if (has_own) {
      EXPECT_EQ(file_mode(saved), 0600u);
    }
    if (c.crash) zorov_config::inject(5555, "k", home.data_dir());
    zorov_config::remove(home.data_dir());
    const std::string after = read_file(home.config());
    if (has_own) {
      // The value reads back as it was; a string keeps its very text.
      EXPECT_TRUE(::toml::parse(after) == ::toml::parse(c.before)) << after;
      if (c.name != "not a string") {
        EXPECT_EQ(after, c.before);
      }
    } else {
      EXPECT_EQ(after, "model = \"o3\"\n");
    }
    EXPECT_FALSE(fs::exists(saved));
  }
  {
    // If the user picked a provider of their own while the gateway ran, remove keeps that choice
    // over the saved one and still deletes the saved file.
    SCOPED_TRACE("the user chose another provider while the gateway ran");
    TempHome home;
    home.write_config("model_provider = \"other\"\n");
    zorov_config::inject(4444, "k", home.data_dir());
    testing::write_file(home.config(), "model_provider = \"third\"\n");
    zorov_config::remove(home.data_dir());
    EXPECT_EQ(read_file(home.config()), "model_provider = \"third\"\n");
    EXPECT_FALSE(fs::exists(home.data_dir() / "zorov_model_provider.toml"));
  }
}

}  // namespace
}  // namespace morlith::zorov_config
