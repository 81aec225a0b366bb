// The quick checks over the menu's texts.

#include "tui/checks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"

namespace morlith::tui {
namespace {

using testing::TempDir;
using testing::settings_in;
using testing::write_file;

// One expected check result, addressed by its position among the thirteen results that
// run_health_checks returns.
struct Expect {
  std::size_t index;
  std::string message;
  CheckStatus status;
};

// Each test gets a fresh temporary directory. The base state is loaded from settings rooted at its
// "data" subdirectory, and a fake probe counts its calls and returns node_ok.
class Checks : public ::testing::Test {
 protected:
  TempDir dir;
  // Loaded once per test; run() copies it, so edits from one case never reach the next.
  TuiAppState base = load_config_and_merge(settings_in(dir.path() / "data"));
  int probes = 0;
  bool node_ok = true;
  // The lambda captures this, so changing node_ok during a test changes what later probes return.
  PlaywrightProbe probe = [this] {
    ++probes;
    return node_ok;
  };

  // The key is set before the edit so that check 1 passes unless a case clears it, while the edit
  // can still override any field.
  std::vector<CheckResult> run(const std::function<void(TuiAppState&)>& edit) {
    TuiAppState s = base;
    s.api_key = "k";
    edit(s);
    return run_health_checks(s, probe);
  }
};

TEST_F(Checks, ThirteenInFixedOrder) {
  // With the default settings the computer executor is disabled, so the probe must not be called
  // at all.
  const auto r = run([](TuiAppState&) {});
  ASSERT_EQ(r.size(), 13u);
  const char* names[] = {"上游 API 地址", "API 密钥", "服务端口", "数据目录", "提示词目录",
                         "模型映射 (JSON)", "Token 异常检测参数", "视觉模型", "最大请求体",
                         "中文思考模式", "Computer Executor", "MCP Executor", "File Search"};
  // Results keep a fixed order, and the other tests address them by these indices.
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(r[i].name, names[i]);
  EXPECT_EQ(r[0], (CheckResult{"上游 API 地址", std::string(kDefaultUpstream), CheckStatus::kOk}));
  EXPECT_EQ(r[6].message, "prompt_max=200000 spike=5x burn_window=120s burn_rate=500000/min");
  EXPECT_EQ(r[8].message, "100 MB");
  EXPECT_EQ(r[10].message, "未启用（disabled）");
  EXPECT_EQ(probes, 0);
}

TEST_F(Checks, JudgementsOfTheTexts) {
  // The prompts directory, a plain file and an unparsable servers.json are created up front for
  // the directory and MCP-file rows.
  std::filesystem::create_directories(dir.path() / "prompts");
  write_file(dir.path() / "plain-file", "x");
  write_file(dir.path() / "servers.json", "not even json");
  const std::string root = dir.path().string();
  struct Case {
    const char* name;
    std::function<void(TuiAppState&)> edit;
    std::vector<Expect> want;
  };
  const Case cases[] = {
      {"empty upstream", [](TuiAppState& s) { s.upstream = ""; },
       {{0, "未设置上游地址，服务无法启动", CheckStatus::kFail}}},
      {"plain http", [](TuiAppState& s) { s.upstream = "http://x"; }, {{0, "http://x", CheckStatus::kWarn}}},
      {"scheme is case-sensitive", [](TuiAppState& s) { s.upstream = "HTTPS://x"; },
       {{0, "HTTPS://x", CheckStatus::kFail}}},
      {"no key", [](TuiAppState& s) { s.api_key = ""; },
       {{1, "未设置，将无法通过上游认证", CheckStatus::kFail}}},
      {"privileged port", [](TuiAppState& s) { s.port = "80"; }, {{2, "端口 80 需要 root 权限", CheckStatus::kWarn}}},
      {"port 0", [](TuiAppState& s) { s.port = "0"; }, {{2, "端口 0 需要 root 权限", CheckStatus::kWarn}}},
      {"port too large", [](TuiAppState& s) { s.port = "65536"; }, {{2, "无效端口号: 65536", CheckStatus::kFail}}},
      {"port fine", [](TuiAppState& s) { s.port = "+1024"; }, {{2, "端口 1024 正常", CheckStatus::kOk}}},
      {"directories",
       [&](TuiAppState& s) {
         // The data directory given as a plain file fails, while the prompts directory that exists
         // passes.
         s.data_dir = root + "/plain-file";
         s.prompts_dir = root + "/prompts";
       },
       {{3, root + "/plain-file 不是目录", CheckStatus::kFail}, {4, root + "/prompts (已存在)", CheckStatus::kOk}}},
      {"missing directories",
       [&](TuiAppState& s) {
         // A missing data directory only warns because it will be created; a prompts path that is
         // a file only warns too, unlike the same case for the data directory.
         s.data_dir = root + "/nope";
         s.prompts_dir = root + "/plain-file";
       },
       {{3, root + "/nope (不存在，将自动创建)", CheckStatus::kWarn},
        {4, root + "/plain-file 不是目录", CheckStatus::kWarn}}},
      {"model map blank", [](TuiAppState& s) { s.model_map = " \u3000"; }, {{5, "未设置模型映射", CheckStatus::kWarn}}},
      {"model map any JSON", [](TuiAppState& s) { s.model_map = "[]"; }, {{5, "JSON 格式正确", CheckStatus::kOk}}},
      {"model map number", [](TuiAppState& s) { s.model_map = "42"; }, {{5, "JSON 格式正确", CheckStatus::kOk}}},
      {"ratio not a number",
       [](TuiAppState& s) {
         // An unparsable ratio fails even though prompt_max=0 would otherwise report detection as
         // off, so the format check comes first.
         s.token_anomaly_spike_ratio = "x";
         s.token_anomaly_prompt_max = "0";
       },
       {{6, "参数值格式错误", CheckStatus::kFail}}},
      {"anomaly off", [](TuiAppState& s) { s.token_anomaly_prompt_max = "0"; },
       {{6, "检测已关闭 (prompt_max=0)", CheckStatus::kOk}}},
      {"vision http with key",
       [](TuiAppState& s) {
         // The vision check passes only with https and a key; http with a key and https without
         // one both warn.
         s.vision_upstream = "http://v";
         s.vision_api_key = "k";
       },
       {{7, "已启用: MiniMax-M1 (http://v/v1/coding_plan/vlm)", CheckStatus::kWarn}}},
      {"vision https no key", [](TuiAppState& s) { s.vision_upstream = "https://v"; },
       {{7, "已启用: MiniMax-M1 (https://v/v1/coding_plan/vlm)", CheckStatus::kWarn}}},
      {"vision sound",
       [](TuiAppState& s) {
         s.vision_upstream = "https://v";
         s.vision_api_key = "k";
       },
       {{7, "已启用: MiniMax-M1 (https://v/v1/coding_plan/vlm)", CheckStatus::kOk}}},
      {"body", [](TuiAppState& s) { s.max_body_mb = "1MB"; }, {{8, "无效值: 1MB", CheckStatus::kFail}}},
      {"thinking", [](TuiAppState& s) { s.chinese_thinking = true; },
       {{9, "已开启，系统提示词将注入中文思考指令", CheckStatus::kOk}}},
      {"browser-use spelled loosely",
       [](TuiAppState& s) {
         // The backend name is trimmed and lowercased, and spellings with an underscore or no
         // separator are accepted as browser-use.
         s.computer_executor = "  Browser_Use ";
         s.browser_use_bridge_url = "http://b";
       },
       {{10, "已启用: browser-use (URL 配置)", CheckStatus::kOk}}},
      {"browser-use both",
       [](TuiAppState& s) {
         s.computer_executor = "browseruse";
         s.browser_use_bridge_url = "u";
         s.browser_use_bridge_command = "c";
       },
       {{10, "已启用: browser-use (URL + 命令 配置)", CheckStatus::kOk}}},
      {"browser-use command only",
       [](TuiAppState& s) {
         s.computer_executor = "browser-use";
         s.browser_use_bridge_command = "c";
         // A URL made only of spaces counts as unset, so only the command is reported.
         s.browser_use_bridge_url = "  ";
       },
       {{10, "已启用: browser-use (命令 配置)", CheckStatus::kOk}}},
      {"browser-use bare", [](TuiAppState& s) { s.computer_executor = "browser-use"; },
       {{10, "已启用: browser-use (⚠ 未配置 bridge URL 或命令 — 操作将返回失败)", CheckStatus::kWarn}}},
      {"unknown backend", [](TuiAppState& s) { s.computer_executor = " Selenium "; },
       {{10, "未知后端: selenium — 支持 playwright / browser-use", CheckStatus::kFail}}},
      {"mcp array",
       [](TuiAppState& s) { s.mcp_executor_config = R"([{"command":"srv"},{}])"; },
       {{11, "2 个 server (1 有效，1 缺少 command 字段)", CheckStatus::kWarn}}},
      {"mcp empty array", [](TuiAppState& s) { s.mcp_executor_config = " [] "; },
       {{11, "0 个 server 已配置", CheckStatus::kOk}}},
      {"mcp object", [](TuiAppState& s) { s.mcp_executor_config = R"({"command":"srv"})"; },
       {{11, "1 个 server 已配置", CheckStatus::kOk}}},
      {"mcp named servers", [](TuiAppState& s) { s.mcp_executor_config = R"({"a":{"command":"srv"}})"; },
       {{11, "配置格式错误：对象需包含 command 字段", CheckStatus::kFail}}},
      {"mcp other JSON", [](TuiAppState& s) { s.mcp_executor_config = "\"x\""; },
       {{11, "配置必须是 JSON 对象或数组", CheckStatus::kFail}}},
      {"mcp file is not read", [&](TuiAppState& s) { s.mcp_executor_config = root + "/servers.json"; },
       {{11, "从文件加载: " + root + "/servers.json", CheckStatus::kOk}}},
  };
  // Only the indices listed in each row are checked; the other results may hold anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.edit);
    ASSERT_EQ(r.size(), 13u);
    for (const Expect& e : c.want) {
      SCOPED_TRACE(e.index);
      EXPECT_EQ(r[e.index].message, e.message);
      EXPECT_EQ(r[e.index].status, e.status);
    }
  }
}

TEST_F(Checks, ParserMessagesForBadJson) {
  // A malformed model map and a path to a missing MCP file both fail, and the model-map message
  // includes the parser's position text.
  const auto r = run([&](TuiAppState& s) {
    s.model_map = "{x";
    s.mcp_executor_config = (dir.path() / "missing.json").string();
  });
  EXPECT_EQ(r[5].status, CheckStatus::kFail);
  EXPECT_TRUE(r[5].message.starts_with("JSON 解析错误: ")) << r[5].message;
  EXPECT_NE(r[5].message.find("line 1"), std::string::npos) << r[5].message;
  EXPECT_EQ(r[11].status, CheckStatus::kFail);
  // A missing file fails with a parse-failure prefix, whereas an existing file with invalid
  // content passed in the table above.
  EXPECT_TRUE(r[11].message.starts_with("配置解析失败: ")) << r[11].message;
}

// The probe result is not cached: each run calls it again, and a failed probe turns the executor
// check into a failure.
TEST_F(Checks, PlaywrightProbedOnEveryRun) {
  auto edit = [](TuiAppState& s) { s.computer_executor = "Playwright"; };
  auto r = run(edit);
  EXPECT_EQ(r[10], (CheckResult{"Computer Executor", "已启用: playwright (Playwright 检测通过)", CheckStatus::kOk}));
  node_ok = false;
  r = run(edit);
  EXPECT_EQ(r[10].message, "已启用: playwright (⚠ Playwright 不可用 — 请确认 npm install playwright)");
  EXPECT_EQ(r[10].status, CheckStatus::kFail);
  EXPECT_EQ(probes, 2);
}

TEST_F(Checks, UploadedFilesCountByTheirMetadata) {
  const auto files = dir.path() / "data" / "files";
  // Index 12 is the file-search check; each call runs every check afresh.
  auto file_search = [&] { return run([](TuiAppState&) {})[12]; };
  EXPECT_EQ(file_search().message, "未启用（无已上传文件）");
  // file-1.JSON alone is not counted as an uploaded file, but creating it makes the files
  // directory exist, which changes the message.
  write_file(files / "file-1.JSON", "{}");
  EXPECT_EQ(file_search().message, "数据目录存在但无已上传文件");
  write_file(files / "file-2.bin", "x");
  // The pair file-2.bin and file-2.json counts as one indexed file.
  write_file(files / "file-2.json", "{}");
  EXPECT_EQ(file_search(), (CheckResult{"File Search", "1 个文件已索引", CheckStatus::kOk}));
}

}  // namespace
}  // namespace morlith::tui

namespace morlith::tui {
namespace {

// The real probe runs whatever "node" the search path finds.
TEST(PlaywrightProbe, FollowsTheExitStatusOfNode) {
  // PATH is pointed at a directory holding only a fake node script, so probe_playwright's result
  // follows that script's exit status.
  TempDir dir;
  const char* old = std::getenv("PATH");
  // PATH is restored after each case; an unset PATH comes back as an empty string, not as unset.
  const std::string saved = old ? old : "";
  struct Case {
    const char* name;
    const char* script;  // nullptr: no node at all
    bool want;
  };
  // The passing script succeeds only when its first argument is -e and MORLITH_PLAYWRIGHT_PROBE is
  // 1, so this case also checks how the probe calls node.
  const Case cases[] = {{"loads", "#!/bin/sh\n[ \"$1\" = -e ] && [ \"$MORLITH_PLAYWRIGHT_PROBE\" = 1 ]\n", true},
                        {"fails", "#!/bin/sh\necho missing >&2\nexit 1\n", false},
                        {"no node", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bin = dir.path() / c.name;
    std::filesystem::create_directories(bin);
    if (c.script) {
      testing::write_file(bin / "node", c.script);
      // The script must be executable for the search path lookup to run it.
      std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", bin.c_str(), 1);
    // In the "no node" case the directory is empty, so no node can be found and the probe must
    // report false.
    EXPECT_EQ(probe_playwright(), c.want);
    ::setenv("PATH", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace morlith::tui
