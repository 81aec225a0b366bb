// The stdio client against real MCP servers from npm (installed by
// scripts/setup) and a scripted fake server, through execute_tool().

#include "executor/stdio_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "executor/execute.hpp"
#include "executor/processes_marked.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::processes_marked;

// Tests run from the build tree, so MORLITH_SOURCE_DIR wins when set. Otherwise three parent_path
// steps climb from tests/executor/this file to the source root.
fs::path source_dir() {
  if (const char* dir = std::getenv("MORLITH_SOURCE_DIR")) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Entry script of one npm MCP server package in the vendored node_modules; NpmServers::SetUp
// checks that both packages used here exist.
fs::path npm_server(std::string_view name) {
  return source_dir() / "third_party" / "npm" / "node_modules" / "@modelcontextprotocol" / name / "dist" /
         "index.js";
}

// Runs one execute_tool coroutine on a private io_context. run() returns once no work is left, so
// the future is ready by then, and get() rethrows any exception the coroutine ended with.
McpToolOutput call(const McpExecutorConfig& config, McpToolInvocation invocation) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, execute_tool(config, invocation), boost::asio::use_future);
  io.run();
  return fut.get();
}

// Registers the single server under its label, which is how the first field of an invocation finds
// it.
McpExecutorConfig config_with(McpServerConfig server, std::uint64_t timeout_secs = 30) {
  McpExecutorConfig config;
  config.timeout_secs = timeout_secs;
  config.servers[server.label] = std::move(server);
  return config;
}

// Gives an empty string when the output has no error object, so tests can expect "" for a success.
std::string message_of(const McpToolOutput& out) {
  return out.output.contains("error") ? out.output["error"].value("message", "") : "";
}

// Text of the first content item, or empty when content is missing or has no items.
std::string first_text(const McpToolOutput& out) {
  if (!out.output.contains("content") || out.output["content"].empty()) return {};
  return out.output["content"][0].value("text", "");
}

// Polls up to 200 times, 10 ms apart (about two seconds), because ended processes can take a
// moment to leave /proc.
bool none_left(const std::string& marker) {
  for (int i = 0; i < 200; ++i) {
    if (processes_marked(marker).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The pid keeps markers of concurrent runs apart. Tests put only the part after '=' into the
// server's MORLITH_TEST_MARK, so the whole 'MORLITH_TEST_MARK=value' text matches that entry in a
// process's environ.
std::string unique_marker(std::string_view what) {
  return "MORLITH_TEST_MARK=" + std::string(what) + "-" + std::to_string(::getpid());
}

class NpmServers : public ::testing::Test {
 protected:
  // An ASSERT failing here stops the test before its body runs.
  void SetUp() override {
    for (auto name : {"server-everything", "server-filesystem"}) {
      ASSERT_TRUE(fs::exists(npm_server(name))) << npm_server(name) << " is missing: run scripts/setup";
    }
  }
  McpServerConfig everything(std::map<std::string, std::string> env = {}) const {
    return McpServerConfig{.label = "everything", .command = "node",
                           .args = {npm_server("server-everything").string()}, .env = std::move(env)};
  }
};

TEST_F(NpmServers, EverythingEchoesAndHidesOurKeys) {
  auto out = call(config_with(everything()), {"everything", "echo", {{"message", "hello there"}}});
  EXPECT_EQ(out.status, "completed") << json::to_string(out.output);
  EXPECT_EQ(first_text(out), "Echo: hello there");

  // The server sees the gateway's environment with the overlay, but none of our API keys.
  ::setenv("MORLITH_API_KEY", "sk-upstream-secret", 1);
  ::setenv("TALMERE_VISION_API_KEY", "sk-vision-secret", 1);
  ::setenv("MORLITH_TEST_INHERITED", "inherited", 1);
  // The variables exist only around this call, so the spawned server inherits them at start; the
  // config's env adds MCP_EXTRA on top.
  auto env = call(config_with(everything({{"MCP_EXTRA", "from-config"}})), {"everything", "get-env", json::Value::object()});
  ::unsetenv("MORLITH_API_KEY");
  ::unsetenv("TALMERE_VISION_API_KEY");
  ::unsetenv("MORLITH_TEST_INHERITED");
  ASSERT_EQ(env.status, "completed") << json::to_string(env.output);
  // get-env answers with the environment as JSON text in its first content item.
  auto vars = json::parse(first_text(env));
  ASSERT_TRUE(vars) << first_text(env);
  EXPECT_EQ((*vars)["MCP_EXTRA"], "from-config");
  EXPECT_EQ((*vars)["MORLITH_TEST_INHERITED"], "inherited");
  EXPECT_FALSE(vars->contains("MORLITH_API_KEY"));
  EXPECT_FALSE(vars->contains("TALMERE_VISION_API_KEY"));
  // No value of the removed keys may show up anywhere in the dump, under any name.
  EXPECT_EQ(first_text(env).find("secret"), std::string::npos);
}

TEST_F(NpmServers, TimeoutKillsTheServer) {
  const std::string marker = unique_marker("long");
  // Only the value goes into the config's env under the same name, so the server's environ holds
  // the full marker text.
  const std::string value = marker.substr(marker.find('=') + 1);
  const auto start = std::chrono::steady_clock::now();
  // With timeout_secs 0, the expectations below still require the failure to take at least 900 ms
  // and less than 10 s, while the 30-step operation would run far longer.
  auto out = call(config_with(everything({{"MORLITH_TEST_MARK", value}}), 0),
                  {"everything", "trigger-long-running-operation", {{"duration", 30}, {"steps", 30}}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(message_of(out), "MCP tool 'trigger-long-running-operation' timed out");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  // The node server must actually be gone after the timeout, not merely abandoned.
  EXPECT_TRUE(none_left(marker));
}

TEST_F(NpmServers, FilesystemUnderTheReadOnlyPolicy) {
  // The pid in the directory name keeps concurrent runs from sharing a root.
  const fs::path root = fs::temp_directory_path() / ("morlith-mcp-fs-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::ofstream(root / "notes.txt") << "local notes\n";
  // Builds the same server with or without read_only, so the final write can go through only on
  // the server whose read_only is false.
  auto server = [&](bool read_only) {
    return McpServerConfig{.label = "fs", .command = "node", .args = {npm_server("server-filesystem").string(), root.string()},
                           .read_only = read_only};
  };
  const auto read_only = config_with(server(true));

  auto read = call(read_only, {"fs", "read_text_file", {{"path", (root / "notes.txt").string()}}});
  EXPECT_EQ(read.status, "completed") << json::to_string(read.output);
  EXPECT_EQ(first_text(read), "local notes\n");

  // These refusals come from the tool metadata before any call runs: the message says so, and the
  // checks below confirm nothing was created on disk.
  auto write = call(read_only, {"fs", "write_file", {{"path", (root / "new.txt").string()}, {"content", "x"}}});
  EXPECT_EQ(message_of(write), "MCP server 'fs' is read-only and rejected tool 'write_file' by metadata");
  auto mkdir = call(read_only, {"fs", "create_directory", {{"path", (root / "sub").string()}}});
  EXPECT_EQ(message_of(mkdir), "MCP server 'fs' is read-only and rejected tool 'create_directory' by metadata");
  EXPECT_FALSE(fs::exists(root / "new.txt"));
  EXPECT_FALSE(fs::exists(root / "sub"));

  // An error the tool itself reports is not an executor error: the status is failed and isError is
  // true in the output, but no error object is added.
  auto missing = call(read_only, {"fs", "read_text_file", {{"path", (root / "absent.txt").string()}}});
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.output.value("isError", false), true) << json::to_string(missing.output);
  EXPECT_FALSE(missing.output.contains("error"));

  // The same write on a server without read_only reaches the tool and changes the file.
  auto written = call(config_with(server(false)), {"fs", "write_file", {{"path", (root / "new.txt").string()}, {"content", "written"}}});
  EXPECT_EQ(written.status, "completed") << json::to_string(written.output);
  std::stringstream content;
  content << std::ifstream(root / "new.txt").rdbuf();
  EXPECT_EQ(content.str(), "written");
  fs::remove_all(root);
}

class FakeServer : public ::testing::Test {
 protected:
  // fake_mcp_server.js takes its behaviour from the mode argument after the script path; each test
  // below picks one.
  static McpServerConfig fake(std::string mode, std::map<std::string, std::string> env = {}) {
    return McpServerConfig{.label = "fake", .command = "node",
                           .args = {(source_dir() / "tests" / "executor" / "fake_mcp_server.js").string(), std::move(mode)},
                           .env = std::move(env)};
  }
};

TEST_F(FakeServer, BothFramingsAndTheProbe) {
  // Both modes must give the same answer: the probe tool returns its name and arguments as JSON
  // text.
  for (const char* mode : {"echo", "framed"}) {
    SCOPED_TRACE(mode);
    auto out = call(config_with(fake(mode)), {"fake", "probe", {{"b", 1}, {"a", "x"}}});
    EXPECT_EQ(out.status, "completed") << json::to_string(out.output);
    EXPECT_EQ(first_text(out), R"({"arguments":{"a":"x","b":1},"name":"probe"})");
  }
}

TEST_F(FakeServer, WorkingDirectoryAndEnvironment) {
  // canonical resolves symlinks in the temp path, so it compares equal to the working directory
  // the server reports.
  const fs::path dir = fs::canonical(fs::temp_directory_path());
  McpServerConfig server = fake("cwd", {{"MCP_FAKE_VAR", "set"}});
  server.cwd = dir.string();
  auto out = call(config_with(server), {"fake", "where", {}});
  EXPECT_EQ(first_text(out), dir.string() + "|set");

  // A working directory that does not exist fails the start of the server itself, with the same
  // message as a missing program.
  server.cwd = (dir / "morlith-no-such-dir").string();
  auto missing = call(config_with(server), {"fake", "where", {}});
  EXPECT_EQ(message_of(missing), "failed to start MCP server 'fake'");
}

TEST_F(FakeServer, Failures) {
  struct Case {
    std::string name;
    McpServerConfig server;
    std::string tool;
    std::string message;
  };
  // The first row expects the server's standard error cut to 4096 bytes plus a truncation mark.
  // fake() does not set read_only, yet the last row still expects a read-only refusal by name.
  const Case cases[] = {
      {"error answer with standard error", fake("stderr"), "probe",
       R"(MCP tool call failed: {"code":-32000,"message":"tool broke"}; stderr: )" + std::string(4096, 'e') +
           "...[truncated]"},
      {"server exits", fake("exit"), "probe", "early eof"},
      {"program not found", McpServerConfig{.label = "gone", .command = "/nonexistent/mcp-server"}, "probe",
       "failed to start MCP server 'gone'"},
      {"read-only refusal by name", fake("echo"), "delete_everything",
       "MCP server 'fake' is read-only and rejected tool 'delete_everything' by metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpExecutorConfig config = config_with(c.server);
    auto out = call(config, {c.server.label, c.tool, {}});
    EXPECT_EQ(out.status, "failed");
    EXPECT_EQ(message_of(out), c.message);
    // Each of these failures carries the type mcp_executor_error.
    EXPECT_EQ(out.output["error"]["type"], "mcp_executor_error");
  }
}

TEST_F(FakeServer, EndsTheWholeGroup) {
  // After a finished call the server's own child (it inherits the marker)
  // dies with it; after a time-out the server is gone too.
  struct Case {
    std::string mode;
    std::uint64_t timeout_secs;
    std::string message;  // empty: completed
  };
  // In the grandchild mode the call completes, and the server's own child must still die. In the
  // slow mode the call times out after 1 s.
  const Case cases[] = {{"grandchild", 30, ""}, {"slow", 1, "MCP tool 'probe' timed out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string marker = unique_marker(c.mode);
    const auto start = std::chrono::steady_clock::now();
    auto out = call(config_with(fake(c.mode, {{"MORLITH_TEST_MARK", marker.substr(marker.find('=') + 1)}}),
                                c.timeout_secs),
                    {"fake", "probe", {}});
    EXPECT_EQ(message_of(out), c.message);
    EXPECT_EQ(out.status, c.message.empty() ? "completed" : "failed");
    // Neither case may wait as long as the marked processes would otherwise run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(none_left(marker));
  }
}

// A process the server left in a session of its own keeps standard error
// open after the server has ended: the answer still counts, at once.
TEST_F(FakeServer, AnswerCountsWhileALeftoverHoldsStandardError) {
  const std::string marker = unique_marker("detached");
  const auto start = std::chrono::steady_clock::now();
  auto out = call(config_with(fake("detached", {{"MORLITH_TEST_MARK", marker.substr(marker.find('=') + 1)}}), 5),
                  {"fake", "probe", {}});
  const auto took = std::chrono::steady_clock::now() - start;
  // Taken before the kill, so the count below shows the leftover was running while the call
  // finished.
  const std::vector<int> left = processes_marked(marker);
  // SIGKILL removes the leftover so it does not outlive the test.
  for (int pid : left) ::kill(pid, SIGKILL);
  EXPECT_EQ(out.status, "completed") << json::to_string(out.output);
  EXPECT_EQ(message_of(out), "");
  // Far below the 5 s timeout, so the open standard error did not hold the answer back.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(left.size(), 1u);  // the leftover was there: the case is shown
}

// The same leftover, and the server ends without an answer: the call fails,
// and its reader of standard error gives up on the leftover as after an
// answer. The executor then runs out of work long before the deadline (the
// leftover would hold the reader for minutes).
TEST_F(FakeServer, AFailedCallLeavesNothingWaitingForALeftover) {
  const std::string marker = unique_marker("detached_exit");
  const McpExecutorConfig config =
      config_with(fake("detached_exit", {{"MORLITH_TEST_MARK", marker.substr(marker.find('=') + 1)}}), 5);
  const McpToolInvocation invocation{"fake", "probe", {}};
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, execute_tool(config, invocation), boost::asio::use_future);
  // run_for caps the wait at 30 s. If anything still waited on the leftover's standard error, it
  // would return with the context not stopped.
  io.run_for(30s);
  // stopped() is true only if the context ran out of work within the 30 s, which shows nothing was
  // left waiting.
  const bool ran_out_of_work = io.stopped();
  const std::vector<int> left = processes_marked(marker);
  for (int pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ran_out_of_work);
  // wait_for(0s) checks readiness without blocking, because the context no longer runs.
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  const McpToolOutput out = fut.get();
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(message_of(out), "early eof");
  EXPECT_EQ(left.size(), 1u);  // the leftover was there: the case is shown
}

}  // namespace
}  // namespace morlith
