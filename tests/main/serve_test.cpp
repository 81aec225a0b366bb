// The real executable serving: the provider entry, the PID file, the drain
// on SIGINT/SIGTERM and the clean-up after it, and a port already in use.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "child.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"

namespace morlith::testing {
namespace {

class Serving : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path data() const { return home() / ".morlith"; }
  std::filesystem::path zorov() const { return home() / ".zorov" / "config.toml"; }
  void SetUp() override {
    write_text(zorov(), std::string(kZorovConfig));
    std::filesystem::create_directories(root.path() / "work");
  }
  ChildOptions options(std::uint16_t port, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"--port", std::to_string(port), "--upstream",
                                  "http://127.0.0.1:9/v1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return {args, {{"HOME", home().string()}, {"NO_COLOR", "1"}}, root.path() / "work"};
  }
  bool entry_written(std::uint16_t port) const {
    return read_text(zorov()).find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
  }
};

TEST_F(Serving, BackgroundCopyServesAndCleansUpOnSigterm) {
  const std::uint16_t port = free_port();
  Child child(options(port, {"--daemon"}));
  ASSERT_TRUE(wait_until([&] {
    return read_text(data() / "morlith.log").find("graceful shutdown: draining") != std::string::npos;
  })) << child.err();
  EXPECT_EQ(read_text(data() / "morlith.pid"), std::to_string(child.pid()));
  EXPECT_TRUE(entry_written(port)) << read_text(zorov());

  TestResponse health = http_request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_NE(health.body.find(R"("status":"ok")"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(R"("version":"1.0.0")"), std::string::npos) << health.body;

  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.err();
  EXPECT_FALSE(std::filesystem::exists(data() / "morlith.pid"));
  EXPECT_FALSE(entry_written(port)) << read_text(zorov());
  const std::string log = read_text(data() / "morlith.log");
  EXPECT_NE(log.find("INFO morlith: Ctrl+C received, starting graceful shutdown..."),
            std::string::npos)
      << log;
  EXPECT_EQ(child.out(), "");
}

TEST_F(Serving, SigintLetsAnOpenRequestFinishThenCleansUp) {
  const std::uint16_t port = free_port();
  // A PID file of another, still running copy: a foreground stop leaves it.
  write_text(data() / "morlith.pid", std::to_string(getppid()));
  Child child(options(port));
  ASSERT_TRUE(child.wait_for_output("graceful shutdown: draining")) << child.out() << child.err();

  TestConnection busy(port);
  TestConnection idle(port);
  idle.send("GET /v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle.read_response().status, 200u);
  // A request whose body is still on its way when the signal comes.
  busy.send("POST /v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n01234");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the header arrive
  child.signal(SIGINT);
  ASSERT_TRUE(child.wait_for_output("Ctrl+C received, starting graceful shutdown..."));
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(200))) << "stopped before the request ended";
  EXPECT_TRUE(entry_written(port));

  busy.send("56789");
  TestResponse r = busy.read_response();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "not found");
  ASSERT_EQ(child.wait(), 0) << child.err();

  EXPECT_FALSE(entry_written(port)) << read_text(zorov());
  EXPECT_EQ(read_text(data() / "morlith.pid"), std::to_string(getppid()));
  const std::string out = child.out();
  const auto unhandled = out.find("WARN morlith::handlers: unhandled POST /v1/nowhere");
  const auto removed = out.find("已从 zorov config.toml 移除 morlith 配置");
  ASSERT_NE(unhandled, std::string::npos) << out;
  ASSERT_NE(removed, std::string::npos) << out;
  EXPECT_LT(unhandled, removed);
}

TEST_F(Serving, ForegroundCopyWritesNoLogOrPidFile) {
  // Its lines go to standard output; a missing PID file does not fail the stop.
  const std::uint16_t port = free_port();
  Child child(options(port));
  ASSERT_TRUE(child.wait_for_output("graceful shutdown: draining")) << child.err();
  EXPECT_FALSE(std::filesystem::exists(data() / "morlith.pid"));
  EXPECT_FALSE(std::filesystem::exists(data() / "morlith.log"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

TEST_F(Serving, ConfigurationSummary) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"defaults",
       {},
       {},
       {" INFO morlith::ratelimit: rate limiter: 120 req per 60s",
        " INFO morlith: local prompts registry: " + (home() / "prompts").string(),
        " INFO morlith: local data directory: " + data().string(),
        " INFO morlith: token anomaly detection: prompt_max=200000 spike_ratio=5x "
        "burn_window=120s burn_rate=500000/min",
        " INFO morlith: request cache: at most 128 entries, 64 MiB",
        " INFO morlith: computer executor: disabled (timeout=30s)",
        " INFO morlith: MCP executor: disabled (no configured servers)",
        " WARN morlith: client auth disabled: client_api_key is empty"},
       // The build's token tables are found from any working directory.
       {"chinese thinking", "tool policy", "is enabled behind", "BPE 词表"}},
      {"everything switched",
       {"--token-anomaly-prompt-max", "0", "--token-anomaly-spike-ratio", "2.5",
        "--chinese-thinking", "--allowed-mcp-servers", " a , b ,  , ",
        "--allowed-computer-displays", "main", "--computer-executor", "playwright",
        "--computer-executor-timeout-secs", "7", "--mcp-executor-config",
        R"({"zeta":{"label":"zeta","command":"true"},"alpha":{"label":"alpha","command":"true"}})",
        "--mcp-executor-timeout-secs", "9", "--cache-max-mb", "0"},
       {{"MORLITH_RATE_LIMIT", "0"}, {"MORLITH_LOG", "morlith=debug"}},
       {" INFO morlith::ratelimit: rate limiter: disabled",
        " INFO morlith: token anomaly detection: disabled (prompt_max=0)",
        " INFO morlith: request cache: disabled (cache_max_mb=0)",
        " INFO morlith: chinese thinking mode: enabled (system prompt will include Chinese "
        "instruction)",
        " INFO morlith: MCP tool policy: 2 allowed server(s)",
        " INFO morlith: computer tool policy: 1 allowed display(s)",
        " INFO morlith: computer executor: playwright (timeout=7s)",
        " INFO morlith: computer executor is enabled behind local tool policy",
        " INFO morlith: MCP executor: 2 configured server(s), timeout=9s",
        "DEBUG morlith: first configured MCP executor server: alpha",
        // The diagnostics: the driver is found as the action script finds
        // it, from any working directory.
        " WARN morlith: 配置诊断 [警告]: Playwright 可用（检测通过） category=computer_executor\n",
        " WARN morlith: 配置诊断 [警告]: MCP server 'alpha' 以只读模式运行（read_only=true）——写入/删除类工具将被拒绝 "
        "category=mcp_executor\n"},
       {"配置诊断 [错误]"}},
      {"no token tables",
       {},
       {{"MORLITH_TIKTOKEN_DIR", (root.path() / "no-tables").string()}},
       {" WARN morlith: 未找到 BPE 词表 (tiktoken encoders)，查找位置: " + (root.path() / "no-tables").string() +
        "——输入 token 数将按字符数 ÷ 4 估算\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_port();
    ChildOptions o = options(port, c.args);
    for (const auto& [k, v] : c.env) o.env[k] = v;
    Child child(o);
    ASSERT_TRUE(child.wait_for_output("graceful shutdown: draining")) << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    const std::string out = child.out();
    for (const std::string& line : c.present) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const std::string& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text;
    // The default filter drops DEBUG lines.
    if (!c.env.contains("MORLITH_LOG")) {
      EXPECT_EQ(out.find("DEBUG"), std::string::npos) << out;
    }
  }
}

TEST_F(Serving, BusyPortEndsWithTheSystemErrorAndTouchesNothing) {
  LoopbackListener taken;
  RunResult r = run_to_end(options(taken.port()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(read_text(zorov()), kZorovConfig);
  EXPECT_EQ(r.out.find("zorov"), std::string::npos) << r.out;
}

TEST_F(Serving, ClientKeyGuardsEverythingButHealthAndStatus) {
  const std::uint16_t port = free_port();
  Child child(options(port, {"--client-api-key", "sk-local"}));
  ASSERT_TRUE(child.wait_for_output("graceful shutdown: draining")) << child.err();
  EXPECT_NE(child.out().find("INFO morlith: client auth enabled for /v1 API routes"),
            std::string::npos);
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200u);
  EXPECT_EQ(http_request(port, "GET", "/v1").status, 200u);
  EXPECT_EQ(http_request(port, "GET", "/v1/nowhere").status, 401u);
  EXPECT_EQ(http_request(port, "GET", "/v1/nowhere", {{"Authorization", "Bearer sk-local"}}).status,
            404u);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(Serving, CallsTheUpstreamThroughTheSharedClient) {
  FakeUpstream up;
  up.push(FakeReply::json(200, R"({"object":"list","data":[{"id":"glm-4.6","object":"model"}]})"));
  const std::uint16_t port = free_port();
  ChildOptions o = options(port, {"--api-key", "sk-up"});
  o.args[3] = "http://user:secret@127.0.0.1:" + std::to_string(up.port()) + "/v1";
  Child child(o);
  ASSERT_TRUE(child.wait_for_output("graceful shutdown: draining")) << child.err();
  // The listening line shows the upstream without its credentials.
  EXPECT_NE(child.out().find("-> http://127.0.0.1:" + std::to_string(up.port()) + "/v1 | body:100MB"),
            std::string::npos)
      << child.out();
  EXPECT_EQ(child.out().find("secret"), std::string::npos) << child.out();

  TestResponse models = http_request(port, "GET", "/v1/models");
  EXPECT_EQ(models.status, 200u);
  EXPECT_NE(models.body.find("glm-4.6"), std::string::npos) << models.body;
  ASSERT_TRUE(up.wait_for_requests(1));
  EXPECT_EQ(up.requests()[0].target, "/v1/models");
  EXPECT_EQ(up.requests()[0].header("authorization"), "Bearer sk-up");

  TestResponse metrics = http_request(port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_NE(metrics.body.find("# TYPE active_connections gauge"), std::string::npos) << metrics.body;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

TEST_F(Serving, SignalDuringASlowStreamLetsItFinishFirst) {
  FakeUpstream up;
  FakeReply slow = FakeReply::sse({R"({"choices":[{"index":0,"delta":{"content":"one "}}]})",
                                   R"({"choices":[{"index":0,"delta":{"content":"two"}}]})"});
  for (auto& piece : slow.body) piece.delay = std::chrono::milliseconds(400);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    up.push(slow);
    const std::uint16_t port = free_port();
    ChildOptions o = options(port);
    o.args[3] = up.url("/v1");
    Child child(o);
    ASSERT_TRUE(child.wait_for_output("graceful shutdown: draining")) << child.err();

    TestConnection c(port);
    const std::string body = R"({"model":"m","input":"hi","stream":true})";
    c.send("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    TestResponse head = c.read_header();
    ASSERT_EQ(head.status, 200u);
    std::string events = c.read_chunk().value_or("");
    EXPECT_NE(events.find("response.created"), std::string::npos) << events;

    child.signal(sig);
    ASSERT_TRUE(child.wait_for_output("Ctrl+C received, starting graceful shutdown..."));
    EXPECT_TRUE(entry_written(port));
    while (auto chunk = c.read_chunk()) events += *chunk;
    EXPECT_NE(events.find("response.completed"), std::string::npos) << events;
    EXPECT_NE(events.find("one two"), std::string::npos) << events;

    ASSERT_EQ(child.wait(), 0) << child.err();
    EXPECT_FALSE(entry_written(port)) << read_text(zorov());
    const std::string out = child.out();
    EXPECT_LT(out.find("Ctrl+C received"), out.find("已从 zorov config.toml 移除 morlith 配置")) << out;
  }
}

// Background jobs still waiting for the upstream at the stop are dropped:
// the exit is clean (no sanitizer report in a sanitizer build), and the
// provider entry and the PID file are removed.
TEST_F(Serving, SigtermWithBackgroundJobsWaitingExitsCleanly) {
  FakeUpstream up;
  up.set_default(FakeReply::hang());
  const std::uint16_t port = free_port();
  ChildOptions o = options(port, {"--daemon"});
  o.args[3] = up.url("/v1");
  Child child(o);
  ASSERT_TRUE(wait_until([&] {
    return read_text(data() / "morlith.log").find("graceful shutdown: draining") != std::string::npos;
  })) << child.err();
  ASSERT_EQ(read_text(data() / "morlith.pid"), std::to_string(child.pid()));
  ASSERT_TRUE(entry_written(port));

  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) {
    TestResponse r = http_request(port, "POST", "/v1/responses", {{"Content-Type", "application/json"}},
                                  R"({"model":"m","input":"hi","background":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  ASSERT_TRUE(up.wait_for_requests(kJobs)) << up.requests().size();

  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.err().find("Sanitizer"), std::string::npos) << child.err();
  EXPECT_EQ(child.err().find("runtime error"), std::string::npos) << child.err();
  EXPECT_FALSE(std::filesystem::exists(data() / "morlith.pid"));
  EXPECT_FALSE(entry_written(port)) << read_text(zorov());
  // The jobs' upstream transfers were given up.
  EXPECT_TRUE(up.wait_for_closed_connections(kJobs));
}

}  // namespace
}  // namespace morlith::testing
