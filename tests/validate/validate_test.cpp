#include "validate/validate.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morlith::validate {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary directory with stub `node` and `which` programs that stand
// alone on PATH. The stubs log their arguments; `which` knows the commands
// given to it, `node` works when "node-ok" exists and its driver probe
// (MORLITH_PLAYWRIGHT_PROBE=1) passes when "playwright-ok" exists. The bridge variables are cleared for each test.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("validate-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "bin");
    save("PATH");
    save("MORLITH_BROWSER_USE_BRIDGE_URL");
    save("MORLITH_BROWSER_USE_BRIDGE_COMMAND");
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    ::unsetenv("MORLITH_BROWSER_USE_BRIDGE_URL");
    ::unsetenv("MORLITH_BROWSER_USE_BRIDGE_COMMAND");
    stub("node", "if [ \"$MORLITH_PLAYWRIGHT_PROBE\" = 1 ]; then\n"
                 "  [ \"$1\" = -e ] && [ -e " + (root_ / "playwright-ok").string() + " ]; exit\n"
                 "fi\n"
                 "case \"$2\" in\n"
                 "  'process.exit(0)') [ -e " + (root_ / "node-ok").string() + " ] ;;\n"
                 "  *) exit 9 ;;\n"
                 "esac\n");
    known_commands({"npx", "python3"});
    args_.data_dir = root_ / "data";
    args_.computer_executor = "disabled";
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void save(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  void stub(const std::string& name, const std::string& body) {
    const fs::path p = root_ / "bin" / name;
    write(p, "#!/bin/sh\necho \"" + name + " $*\" >> " + (root_ / "calls").string() + "\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  void known_commands(const std::vector<std::string>& names) {
    std::string body = "for known in";
    for (const std::string& n : names) body += " '" + n + "'";
    body += "; do [ \"$1\" = \"$known\" ] && exit 0; done\nexit 1\n";
    stub("which", body);
  }

  void node_works(bool node, bool playwright) {
    if (node) write(root_ / "node-ok", "");
    if (playwright) write(root_ / "playwright-ok", "");
  }

  std::string calls() const { return read_all(root_ / "calls"); }

  std::vector<Diagnostic> only(std::string_view category) const {
    std::vector<Diagnostic> out;
    for (Diagnostic& d : validate(args_)) {
      if (d.category == category) out.push_back(std::move(d));
    }
    return out;
  }

  fs::path root_;
  Args args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

Diagnostic error(std::string_view category, std::string message) { return {std::move(message), category, true}; }
Diagnostic warning(std::string_view category, std::string message) { return {std::move(message), category, false}; }

const std::string kUnknown = "，支持: disabled / playwright / browser-use";
const std::string kNoNode = "computer executor 设为 playwright，但 node 命令不可用——Playwright 需要 Node.js 运行时";
const std::string kNoPlaywright =
    "computer executor 设为 playwright，但 Node.js 无法 import('playwright')——请确认 playwright 已安装 (npm install playwright)";
const std::string kNoBridge =
    "computer executor 设为 browser-use，但未配置 MORLITH_BROWSER_USE_BRIDGE_URL 和 "
    "MORLITH_BROWSER_USE_BRIDGE_COMMAND——browser-use 操作将返回失败";

TEST_F(ValidateTest, NothingToReportForDefaults) {
  EXPECT_EQ(validate(args_), std::vector<Diagnostic>{});
  EXPECT_TRUE(fs::is_directory(args_.data_dir));  // created
}

TEST_F(ValidateTest, ComputerExecutorKeywords) {
  node_works(true, true);
  struct Case {
    std::string keyword;
    std::vector<Diagnostic> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"disabled", {}},
      {" DISABLED\u3000", {}},
      {" Playwright ", {warning(kComputerExecutor, "Playwright 可用（检测通过）")}},
      {"off", {error(kComputerExecutor, "未知的 computer executor 后端 'off'" + kUnknown)}},
      {"none", {error(kComputerExecutor, "未知的 computer executor 后端 'none'" + kUnknown)}},
      {" Chrome ", {error(kComputerExecutor, "未知的 computer executor 后端 ' Chrome '" + kUnknown)}},
      {"Browser_Use", {warning(kComputerExecutor, kNoBridge)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    args_.computer_executor = c.keyword;
    EXPECT_EQ(only(kComputerExecutor), c.want);
  }
}

TEST_F(ValidateTest, PlaywrightProbes) {
  args_.computer_executor = "playwright";
  args_.playwright_state_dir = (root_ / "state" / "deep").string();

  // No working node: one finding, and the state directory is left alone.
  EXPECT_EQ(validate(args_), (std::vector<Diagnostic>{error(kComputerExecutor, kNoNode)}));
  EXPECT_FALSE(fs::exists(args_.playwright_state_dir));
  EXPECT_EQ(calls(), "node -e process.exit(0)\n");

  // node without Playwright: the error, and the directory still created.
  node_works(true, false);
  EXPECT_EQ(only(kComputerExecutor), (std::vector<Diagnostic>{error(kComputerExecutor, kNoPlaywright)}));
  EXPECT_TRUE(fs::is_directory(args_.playwright_state_dir));

  // A state directory that cannot be created is a warning.
  node_works(true, true);
  write(root_ / "blocker", "");
  args_.playwright_state_dir = (root_ / "blocker" / "state").string();
  const auto found = only(kComputerExecutor);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], warning(kComputerExecutor, "Playwright 可用（检测通过）"));
  EXPECT_FALSE(found[1].is_error);
  EXPECT_EQ(found[1].message, "Playwright state 目录 " + args_.playwright_state_dir +
                                  " 无法创建: Not a directory (os error 20)——浏览器状态将不会持久化");
}

TEST_F(ValidateTest, BrowserUseBridge) {
  args_.computer_executor = "browser-use";
  struct Case {
    const char* name;
    const char* url;
    const char* command;
    std::vector<Diagnostic> want;
    std::string which_calls;
  };
  const std::vector<Case> cases = {
      {"neither", nullptr, nullptr, {warning(kComputerExecutor, kNoBridge)}, ""},
      {"ftp URL, without its password",
       " ftp://me:secret@bridge.local/run ",
       nullptr,
       {warning(kComputerExecutor,
                "browser-use bridge URL 'ftp://bridge.local/run' 不以 http:// 或 https:// 开头，可能不是有效的 HTTP 地址")},
       ""},
      {"http URL", "http://127.0.0.1:9000", nullptr, {}, ""},
      {"interpreter and script", "https://x", "python3\u3000bridge.py --flag", {}, "which python3\n"},
      {"command not on PATH",
       nullptr,
       "  missing-tool run",
       {warning(kComputerExecutor, "browser-use bridge 命令 'missing-tool' 不在 PATH 中——bridge 调用将失败")},
       "which missing-tool\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "calls");
    c.url ? ::setenv("MORLITH_BROWSER_USE_BRIDGE_URL", c.url, 1) : ::unsetenv("MORLITH_BROWSER_USE_BRIDGE_URL");
    c.command ? ::setenv("MORLITH_BROWSER_USE_BRIDGE_COMMAND", c.command, 1)
              : ::unsetenv("MORLITH_BROWSER_USE_BRIDGE_COMMAND");
    EXPECT_EQ(only(kComputerExecutor), c.want);
    EXPECT_EQ(calls(), c.which_calls);
  }
}

TEST_F(ValidateTest, McpConfiguration) {
  write(root_ / "UPPER.JSON", "[]");
  write(root_ / "servers.json", R"([{"command": "npx", "read_only": false}, {"command": "gone-cmd"}])");
  write(root_ / "one.json", R"({"command": "npx", "args": ["-y", "pkg"]})");
  write(root_ / "number.json", "3");
  write(root_ / "broken.json", "{");
  fs::create_directories(root_ / "dir.json");
  const std::string ro = "以只读模式运行（read_only=true）——写入/删除类工具将被拒绝";
  const std::string sensitive = "args 中包含敏感路径——请确认只读模式下的访问范围符合预期";
  auto path = [&](const char* name) { return (root_ / name).string(); };
  struct Case {
    std::string config;
    std::vector<Diagnostic> want;
  };
  const std::vector<Case> cases = {
      {"  ", {}},
      {"[]", {}},
      {"{}", {}},
      {"5", {error(kMcpExecutor, "MCP executor 配置必须是 JSON 对象或数组")}},
      {"\"npx\"", {error(kMcpExecutor, "MCP executor 配置必须是 JSON 对象或数组")}},
      {R"({"command": "npx", "args": ["-y", "@scope/server-fs"]})",
       {warning(kMcpExecutor, "MCP server '(未命名)' " + ro), warning(kMcpExecutor, "MCP server '(未命名)' " + sensitive)}},
      {R"({"command": "not-here", "label": "x", "args": ["/root"]})",
       {warning(kMcpExecutor, "MCP server '(未命名)' 的命令 'not-here' 不在 PATH 中——工具调用将失败"),
        warning(kMcpExecutor, "MCP server '(未命名)' " + ro), warning(kMcpExecutor, "MCP server '(未命名)' " + sensitive)}},
      {R"({"fs": {"command": "npx", "read_only": false, "args": ["/home"]}})", {}},
      {R"({"command": "", "b": {"command": "npx", "read_only": "no"}, "B": {"command": 1}, "a": {"command": "npx", "args": []}})",
       {error(kMcpExecutor, "MCP server 'B' 缺少 command 字段"), warning(kMcpExecutor, "MCP server 'a' " + ro),
        warning(kMcpExecutor, "MCP server 'b' " + ro), error(kMcpExecutor, "MCP server 'command' 缺少 command 字段")}},
      {R"([{"x": {"command": "npx", "read_only": false}}, 7, {"command": "npx", "read_only": true, "args": ["home"]}])",
       {warning(kMcpExecutor, "MCP server '(未命名)' " + ro), warning(kMcpExecutor, "MCP server '(未命名)' " + sensitive)}},
      {path("servers.json"),
       {warning(kMcpExecutor, "MCP executor 配置从文件 " + path("servers.json") + " 加载（2 个 server）"),
        warning(kMcpExecutor, "MCP server '(未命名)' 的命令 'gone-cmd' 不在 PATH 中——工具调用将失败"),
        warning(kMcpExecutor, "MCP server '(未命名)' " + ro)}},
      {path("one.json"),
       {warning(kMcpExecutor, "MCP executor 配置从文件 " + path("one.json") + " 加载"),
        warning(kMcpExecutor, "MCP server '(未命名)' " + ro)}},
      {path("number.json"), {error(kMcpExecutor, "MCP executor 配置文件 " + path("number.json") + " 内容必须是 JSON 对象或数组")}},
      {path("broken.json"), {error(kMcpExecutor, "MCP executor 配置文件 " + path("broken.json") + " 内容必须是 JSON 对象或数组")}},
      {path("dir.json"),
       {error(kMcpExecutor, "无法读取 MCP executor 配置文件 " + path("dir.json") + ": Is a directory (os error 21)")}},
      {path("UPPER.JSON"),
       {error(kMcpExecutor, "MCP executor 配置不是有效的 JSON 也不是存在的 .json 文件: expected value at line 1 column 1")}},
      {"missing.json",
       {error(kMcpExecutor, "MCP executor 配置不是有效的 JSON 也不是存在的 .json 文件: expected value at line 1 column 1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    args_.mcp_executor_config = c.config;
    EXPECT_EQ(only(kMcpExecutor), c.want);
  }
}

TEST_F(ValidateTest, DataDirectoryThatIsAFile) {
  write(root_ / "plain", "x");
  args_.data_dir = root_ / "plain";
  const auto found = validate(args_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].is_error);
  EXPECT_EQ(found[0].category, kDataDir);
  EXPECT_TRUE(found[0].message.starts_with("无法创建数据目录 " + args_.data_dir.string() + ": ")) << found[0].message;
}

TEST_F(ValidateTest, UploadedFiles) {
  const fs::path files = args_.data_dir / "files";
  // Only content files: the orphan warnings, no summary.
  write(files / "file-b.bin", "x");
  write(files / "file-a.bin", "x");
  // Under an id the file store makes: its to remove at start, and to say
  // so. Unless it is not a regular file, which the store leaves alone.
  const std::string store_id = "file_" + std::string(32, 'a');
  const std::string linked_id = "file_" + std::string(32, 'b');
  write(files / (store_id + ".bin"), "x");
  fs::create_symlink(files / "file-a.bin", files / (linked_id + ".bin"));
  EXPECT_EQ(only(kFileSearch),
            (std::vector<Diagnostic>{warning(kFileSearch, "文件 file-a 缺少对应的 .json 元数据（数据孤立）"),
                                     warning(kFileSearch, "文件 file-b 缺少对应的 .json 元数据（数据孤立）"),
                                     warning(kFileSearch, "文件 " + linked_id + " 缺少对应的 .json 元数据（数据孤立）")}));
  fs::remove(files / (store_id + ".bin"));
  fs::remove(files / (linked_id + ".bin"));

  write(files / "file-a.json", R"({"content_type": "Text/Markdown"})");
  write(files / "file-b.json", R"({"filename": "x.png"})");  // no content type: binary
  write(files / "file-c.json", R"({"content_type": "application/x-yaml"})");
  write(files / "file-c.bin", "x");
  write(files / "file-d.json", "{not json");
  write(files / "file-e.json", "\xff\xfe");
  write(files / "notes.txt", "ignored");
  write(files / ".json", "ignored: a hidden file without extension");
  const std::vector<Diagnostic> want = {
      warning(kFileSearch, "文件元数据 " + (files / "file-d.json").string() + " 无法解析，索引可能不完整"),
      warning(kFileSearch, "无法读取文件元数据 " + (files / "file-e.json").string() + ": stream did not contain valid UTF-8"),
      warning(kFileSearch, "文件 file-d 缺少对应的 .bin 数据（元数据孤立）"),
      warning(kFileSearch, "文件 file-e 缺少对应的 .bin 数据（元数据孤立）"),
      warning(kFileSearch, "file_search: 5 个文件（2 可索引，1 二进制，2 个元数据异常）"),
  };
  EXPECT_EQ(only(kFileSearch), want);

  fs::remove(files / "file-d.json");
  fs::remove(files / "file-e.json");
  EXPECT_EQ(only(kFileSearch),
            (std::vector<Diagnostic>{warning(kFileSearch, "file_search: 3 个文件（2 可索引，1 二进制）")}));
}

TEST_F(ValidateTest, ChecksRunInOrder) {
  node_works(false, false);
  args_.computer_executor = "playwright";
  args_.mcp_executor_config = R"({"command": "npx", "read_only": false})";
  write(args_.data_dir / "files" / "x.bin", "");
  const auto found = validate(args_);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].category, kComputerExecutor);
  EXPECT_EQ(found[1].category, kFileSearch);
  EXPECT_EQ(calls(), "node -e process.exit(0)\nwhich npx\n");
}

}  // namespace
}  // namespace morlith::validate
