#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "child.hpp"
#include "files/file_store.hpp"
#include "support/log_capture.hpp"
#include "main/settings.hpp"
#include "main/state.hpp"

namespace morlith::startup {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(ModelMap, ObjectOfStringsOnly) {
  struct Case {
    std::string_view text;
    std::optional<ModelMap> want;  // nullopt: rejected
  };
  const Case cases[] = {
      {"{}", ModelMap{}},
      {R"({"gpt-5": "glm-4.6", "a": "b"})", ModelMap{{"a", "b"}, {"gpt-5", "glm-4.6"}}},
      {"[]", std::nullopt},
      {R"({"a": 1})", std::nullopt},
      {R"({"a": "b"} x)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_model_map(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(ModelMap, BadMapIsLoggedAndEmpty) {
  testing_support::LogCapture capture("morlith=info");
  EXPECT_TRUE(model_map_or_empty("[]").empty());
  EXPECT_EQ(model_map_or_empty(R"({"x":"y"})").size(), 1u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR morlith: Failed to parse MORLITH_MODEL_MAP: invalid type: "
                          "sequence, expected a map at line 1 column 0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("INFO morlith: model map: 0 entries"), std::string::npos);
  EXPECT_NE(lines[2].find("model map: 1 entries"), std::string::npos);
}

TEST(Diagnostics, LoggedInOrderWithTheirCategory) {
  TempDir dir;
  Args args;
  args.data_dir = dir.path() / "data";
  args.computer_executor = "Bogus";
  write_text(args.data_dir / "files" / "f.bin", "x");
  testing_support::LogCapture capture("morlith=info");
  log_diagnostics(args);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      "ERROR morlith: 配置诊断 [错误]: 未知的 computer executor 后端 'Bogus'，支持: disabled / playwright / "
      "browser-use category=computer_executor"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "WARN morlith: 配置诊断 [警告]: 文件 f 缺少对应的 .json 元数据（数据孤立） category=file_search"))
      << lines[1];
}

// A start reads the upload directory twice: the diagnostics, then the file
// store, which removes the content of an upload that was never
// acknowledged. Such a file gets the store's line and no warning.
TEST(Diagnostics, LeaveTheUnacknowledgedUploadToTheFileStore) {
  TempDir dir;
  Args args;
  args.data_dir = dir.path() / "data";
  const std::filesystem::path files = args.data_dir / "files";
  write_text(files / "file_0123456789abcdef0123456789abcdef.bin", "never acknowledged");
  testing_support::LogCapture capture("morlith=info");
  log_diagnostics(args);
  ASSERT_TRUE(files::FileStore::with_data_dir(args.data_dir).has_value());
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"INFO morlith::files: removed 1 content file(s) of uploads that were never "
                                     "acknowledged from " +
                                     files.string()});
}

TEST(ValidateUpstream, AcceptsHttpUrlsAndNormalises) {
  struct Case {
    std::string_view text;
    std::string_view want;  // normalised URL, or the error message
    bool ok;
  };
  const Case cases[] = {
      {"https://openrouter.ai/api/v1", "https://openrouter.ai/api/v1", true},
      {"HTTP://Example.COM:8080", "http://example.com:8080/", true},
      {"http://h?q=1", "http://h/?q=1", true},
      {"http://127.0.0.1:9/a/../v1/", "http://127.0.0.1:9/v1", true},
      {"https://host/v1//", "https://host/v1", true},
      {"https://Host///", "https://host/", true},
      {"not a url", "relative URL without a base", false},
      {"", "relative URL without a base", false},
      {"ftp://example.com", "upstream URL scheme must be http or https, got: ftp", false},
      {"localhost:8080", "upstream URL scheme must be http or https, got: localhost", false},
      {"http://", "upstream URL must have a host", false},
      {"http:/path", "upstream URL must have a host", false},
      {"http://host:70000/", "invalid port number", false},
      {"http://exa mple.com", "invalid URL syntax", false},
      {"http://[::1", "invalid IPv6 address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = validate_upstream(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->buffer(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(RatioText, ShortestPlainDecimal) {
  struct Case {
    double ratio;
    std::string_view want;
  };
  const Case cases[] = {
      {5.0, "5"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ratio_text(c.ratio), c.want);
  }
}

TEST(DisplayUrl, DropsUserAndPassword) {
  auto url = validate_upstream("https://user:secret@example.com/v1");
  ASSERT_TRUE(url);
  EXPECT_EQ(display_url(*url), "https://example.com/v1");
  EXPECT_EQ(display_url_text("http://k:p@Host.example/x"), "http://Host.example/x");
  EXPECT_EQ(display_url_text("http://h/x"), "http://h/x");
  EXPECT_EQ(display_url_text("http://a b@"), "<invalid URL>");
}

class SettleSettings : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path config() const { return dir.path() / "data" / "config.json"; }
  Args args() const {
    Args a;
    a.data_dir = dir.path() / "data";
    return a;
  }
};

TEST_F(SettleSettings, WritesMergedSettingsWhenMissingOrValid) {
  Args first = settle_settings(args());
  auto saved = Args::load_from_file(config());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->port, first.port);

  Args from_file = *saved;
  from_file.api_key = "sk-saved";
  from_file.port = 5123;
  ASSERT_TRUE(from_file.save_to_file(config()));
  Args a = args();
  a.port = 6000;  // the command line wins over the file
  Args merged = settle_settings(a);
  EXPECT_EQ(merged.api_key, "sk-saved");
  EXPECT_EQ(merged.port, 6000);
  auto again = Args::load_from_file(config());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 6000);
  EXPECT_EQ(again->api_key, "sk-saved");
}

TEST_F(SettleSettings, RewritesOnlyWhatDiffersOrHasAWiderMode) {
  Args a = args();
  a.api_key = "sk-1";
  (void)settle_settings(a);
  const auto inode = [&] {
    struct stat st {};
    ::stat(config().c_str(), &st);
    return st.st_ino;
  };
  const auto first = inode();
  (void)settle_settings(a);  // same text, mode 0600: left alone
  EXPECT_EQ(inode(), first);

  std::filesystem::permissions(config(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  (void)settle_settings(a);  // same text but readable by others: rewritten 0600
  EXPECT_NE(inode(), first);
  EXPECT_EQ(std::filesystem::status(config()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto second = inode();
  a.port = 5999;
  (void)settle_settings(a);  // different text: rewritten
  EXPECT_NE(inode(), second);
  EXPECT_EQ(Args::load_from_file(config())->port, 5999);
}

TEST_F(SettleSettings, KeepsAConfigFileThatDoesNotLoad) {
  const std::string broken = "{\"api_key\": \"sk-keep-me\", \"port\": 1";  // cut short
  write_text(config(), broken);
  testing_support::LogCapture capture("morlith=info");
  Args merged = settle_settings(args());
  EXPECT_EQ(read_text(config()), broken);
  EXPECT_EQ(merged.port, kDefaultPort);
  EXPECT_TRUE(capture.contains("WARN morlith: "));
  EXPECT_TRUE(capture.contains("config.json exists but is not a valid settings file (EOF while parsing"));
}

TEST_F(SettleSettings, UnwritableDirectoryIsIgnored) {
  write_text(dir.path() / "file", "x");
  Args a;
  a.data_dir = dir.path() / "file" / "data";  // cannot be created
  a.port = 5001;
  Args merged = settle_settings(a);
  EXPECT_EQ(merged.port, 5001);
  EXPECT_FALSE(std::filesystem::exists(a.data_dir));
}

}  // namespace
}  // namespace morlith::startup
