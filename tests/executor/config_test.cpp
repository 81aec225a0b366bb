#include "executor/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace morlith {
namespace {

TEST(LocalExecutorConfig, BackendKeywords) {
  struct Case {
    std::string_view keyword;
    std::optional<ComputerExecutorBackend> want;
  };
  const Case cases[] = {
      {"  Browser_Use ", ComputerExecutorBackend::BrowserUse},
      {"browseruse", ComputerExecutorBackend::BrowserUse},
      {"NONE", ComputerExecutorBackend::Disabled},
      {"   ", ComputerExecutorBackend::Disabled},
      {"off", ComputerExecutorBackend::Disabled},
      {"Playwright", ComputerExecutorBackend::Playwright},
      {"\u3000playwright\u00A0", ComputerExecutorBackend::Playwright},
      {"Chrome", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    auto cfg = LocalExecutorConfig::from_raw(c.keyword, 7, "", 0);
    if (!c.want) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(),
                "unsupported computer executor backend 'chrome', expected disabled/playwright/browser-use");
      continue;
    }
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->computer.backend, *c.want);
    EXPECT_EQ(cfg->computer.timeout_secs, 7u);
  }
  // The backend is checked first: a broken MCP configuration is never reported then.
  auto both = LocalExecutorConfig::from_raw("chrome", 1, "{broken", 1);
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().message().find("unsupported computer executor backend"), std::string::npos);
}

TEST(LocalExecutorConfig, McpServerShapesAndFailures) {
  struct Case {
    std::string_view name;
    std::string_view config;
    std::string_view error;  // empty: succeeds
    std::string_view cause;
  };
  const Case cases[] = {
      {"empty object", "{}", "", ""},
      {"empty array", " [] ", "", ""},
      {"key becomes label", R"({"fs":{"label":"","command":"npx"}})", "", ""},
      {"missing label", R"({"fs":{"command":"npx"}})", "invalid MCP server config", "missing field `label`"},
      {"blank label", R"({"fs":{"label":"   ","command":"npx"}})", "MCP server label cannot be empty", ""},
      {"ideographic blank label", "{\"fs\":{\"label\":\"\u3000\",\"command\":\"npx\"}}",
       "MCP server label cannot be empty", ""},
      {"blank command", R"([{"label":"a","command":" "}])", "MCP server 'a' command cannot be empty", ""},
      {"plain text element", R"(["npx"])", "invalid MCP server config",
       R"(invalid type: string "npx", expected struct McpServerConfig)"},
      {"short array", R"([["a"]])", "invalid MCP server config",
       "invalid length 1, expected struct McpServerConfig with 6 elements"},
      {"long array", R"([["a","b",[],{},null,true,1]])", "invalid MCP server config",
       "invalid length 7, expected fewer elements in array"},
      {"wrong args type", R"([{"label":"a","command":"b","args":"x"}])", "invalid MCP server config",
       R"(invalid type: string "x", expected a sequence)"},
      {"a record at the top", R"({"command":"npx"})", "invalid MCP server config",
       R"(invalid type: string "npx", expected struct McpServerConfig)"},
      {"bad json", "{oops", "failed to parse MCP executor config JSON", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LocalExecutorConfig::from_raw("", 0, c.config, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().report();
      continue;
    }
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.error);
    if (!c.cause.empty()) {
      ASSERT_FALSE(cfg.error().causes().empty());
      EXPECT_EQ(cfg.error().causes()[0], c.cause);
    }
  }
}

TEST(LocalExecutorConfig, RecordsAndDuplicates) {
  auto list = LocalExecutorConfig::from_raw(
      "", 0, R"([["a","npx",["-y","srv"]], {"label":"b","command":"c","read_only":false,"cwd":null,"env":{"K":"V"}},
               {"label":"a","command":"later"}])",
      60);
  ASSERT_TRUE(list.has_value()) << list.error().report();
  ASSERT_EQ(list->mcp.servers.size(), 2u);
  EXPECT_EQ(list->mcp.get_server("a")->command, "later");
  EXPECT_TRUE(list->mcp.get_server("a")->read_only);
  EXPECT_FALSE(list->mcp.get_server("b")->read_only);
  EXPECT_EQ(list->mcp.get_server("b")->env.at("K"), "V");
  EXPECT_EQ(list->mcp.get_server("A"), nullptr);
  EXPECT_EQ(list->mcp.timeout_secs, 60u);

  auto short_array = LocalExecutorConfig::from_raw("", 0, R"([["a","npx",["-y","srv"]]])", 0);
  ASSERT_TRUE(short_array.has_value());
  EXPECT_EQ(short_array->mcp.get_server("a")->args, (std::vector<std::string>{"-y", "srv"}));

  // Object shape: members in key order, the later key wins for one label.
  auto objects =
      LocalExecutorConfig::from_raw("", 0, R"({"z":{"label":"x","command":"from-z"},"a":{"label":"x","command":"from-a"}})", 0);
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(objects->mcp.get_server("x")->command, "from-z");
}

TEST(LocalExecutorConfig, ConfigurationFromAFile) {
  auto dir = std::filesystem::temp_directory_path() / ("morlith-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "mcp.json";
  std::ofstream(file) << R"({"fs":{"label":"","command":"npx"}})";
  auto cfg = LocalExecutorConfig::from_raw("", 0, "  " + file.string() + "  ", 0);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().report();
  EXPECT_NE(cfg->mcp.get_server("fs"), nullptr);

  std::ofstream(dir / "num.json") << "42";
  auto number = LocalExecutorConfig::from_raw("", 0, (dir / "num.json").string(), 0);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message(), "MCP executor config must be a JSON object or array");

  auto missing = LocalExecutorConfig::from_raw("", 0, (dir / "nope.json").string(), 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read MCP executor config from " + (dir / "nope.json").string());
  EXPECT_EQ(missing.error().causes().at(0), "No such file or directory (os error 2)");

  // A directory and a file that is not UTF-8 cannot be read as the configuration text.
  auto directory = LocalExecutorConfig::from_raw("", 0, dir.string(), 0);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "failed to read MCP executor config from " + dir.string());
  EXPECT_EQ(directory.error().causes().at(0), "Is a directory (os error 21)");
  std::ofstream(dir / "latin1.json") << "{\"fs\":{\"label\":\"caf\xE9\",\"command\":\"npx\"}}";
  auto latin1 = LocalExecutorConfig::from_raw("", 0, (dir / "latin1.json").string(), 0);
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().message(), "failed to read MCP executor config from " + (dir / "latin1.json").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morlith
