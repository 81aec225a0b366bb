// The browser-use backend: the HTTP bridge against a loopback fake, the
// command bridge against small shell scripts, and the selection between
// them by the environment.

#include "executor/computer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "executor/execute.hpp"
#include "executor/processes_marked.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "upstream/curl_client.hpp"
#include "action_message.hpp"

namespace morlith {
namespace {

using testing::message_of;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeUpstream;
using testing::processes_marked;
using testing::TempDir;

// An io_context on its own thread (a lane) with the real upstream client on it.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    asio::io_context* const lane[] = {&io_};
    client_ = *upstream::make_curl_client(lane);
  }
  ~Loop() {
    client_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future).get();
  }
  upstream::Client& client() { return *client_; }
  upstream::ClientPtr client_ptr() { return client_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  upstream::ClientPtr client_;
};

// Unwraps a backend's result into the output that execute_action() reports.
ComputerActionOutput reported(Result<ComputerActionOutput> r) {
  return r ? std::move(*r) : ComputerActionOutput::failed(r.error().message());
}

const ComputerActionInvocation kClick{"call_1", "browser", {{"type", "click"}, {"x", 3}}};

TEST(NormalizeBrowserUseOutput, WrapsNonObjectsAndKeepsTheBridgeStatus) {
  struct Case {
    std::string_view answer;
    std::string_view status;
    std::string_view output;
  };
  const Case cases[] = {
      {"[1,2]", "completed", R"({"backend":"browser-use","call_id":"call_1","display":"browser","output":[1,2]})"},
      {"null", "completed", R"({"backend":"browser-use","call_id":"call_1","display":"browser","output":null})"},
      {R"({"status":"failed","why":"x","backend":"b","display":"d"})", "failed",
       R"({"backend":"browser-use","call_id":"call_1","display":"browser","status":"failed","why":"x"})"},
      {R"({"status":""})", "", R"({"backend":"browser-use","call_id":"call_1","display":"browser","status":""})"},
      {R"({"status":7})", "completed",
       R"({"backend":"browser-use","call_id":"call_1","display":"browser","status":7})"},
      {R"({"screenshot":"data:image/png;base64,AAAA"})", "completed",
       R"({"backend":"browser-use","call_id":"call_1","display":"browser","screenshot":"data:image/png;base64,AAAA","screenshot_bytes":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto out = normalize_browser_use_output(kClick, *json::parse(c.answer));
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(json::to_string(out.output), c.output);
  }
}

TEST(HttpBridge, PostsThePayloadAndNormalisesTheAnswer) {
  FakeUpstream bridge;
  Loop loop;
  struct Case {
    FakeReply reply;
    std::string_view status;
    std::string_view output_or_message;
  };
  FakeReply no_content = FakeReply::json(204, "");
  const Case cases[] = {
      {FakeReply::json(200, "[1, 2]"), "completed",
       R"({"backend":"browser-use","call_id":"call_1","display":"browser","output":[1,2]})"},
      {FakeReply::json(200, R"({"status":"failed","detail":"no page"})"), "failed",
       R"({"backend":"browser-use","call_id":"call_1","detail":"no page","display":"browser","status":"failed"})"},
      {FakeReply::json(500, "bridge broke"), "failed", "browser-use bridge returned 500: bridge broke"},
      {no_content, "failed", "browser-use bridge returned non-JSON"},
      {FakeReply::json(200, "<html>"), "failed", "browser-use bridge returned non-JSON"},
  };
  for (const Case& c : cases) bridge.push(c.reply);
  const std::string url = bridge.url("/act");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output_or_message);
    auto out = reported(loop.run(execute_browser_use_http_bridge(loop.client(), kClick, url)));
    EXPECT_EQ(out.status, c.status);
    if (out.output.contains("error")) {
      EXPECT_EQ(message_of(out), c.output_or_message);
    } else {
      EXPECT_EQ(json::to_string(out.output), c.output_or_message);
    }
  }
  const auto requests = bridge.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/act");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body, R"({"action":{"type":"click","x":3},"call_id":"call_1","display":"browser"})");
}

TEST(HttpBridge, UnreachableBridgeNamesTheUrlWithoutItsCredentials) {
  Loop loop;
  std::uint16_t closed_port = 0;
  {
    FakeUpstream gone;
    closed_port = gone.port();
  }
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(closed_port) + "/act";
  auto out = reported(loop.run(execute_browser_use_http_bridge(loop.client(), kClick, url)));
  EXPECT_EQ(message_of(out), "failed to call browser-use bridge at http://127.0.0.1:" + std::to_string(closed_port) +
                                 "/act");
  auto bad = reported(loop.run(execute_browser_use_http_bridge(loop.client(), kClick, "not a url")));
  EXPECT_EQ(message_of(bad), "failed to call browser-use bridge at not a url");
}

// A shell script `name` in `dir`, executable, with `body` after the #! line.
std::string script(const TempDir& dir, std::string_view name, std::string_view body) {
  const fs::path path = dir.path() / name;
  testing::write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(CommandBridge, RunsTheProgramWithThePayloadAndReadsItsAnswer) {
  TempDir dir;
  Loop loop;
  struct Case {
    std::string command;
    std::string_view status;
    std::string output_or_message;
  };
  const Case cases[] = {
      {script(dir, "echo-payload", R"(printf '%s' "$MORLITH_COMPUTER_ACTION")"), "completed",
       R"({"action":{"type":"click","x":3},"backend":"browser-use","call_id":"call_1","display":"browser"})"},
      {script(dir, "pair", "echo '[1,2]'"), "completed",
       R"({"backend":"browser-use","call_id":"call_1","display":"browser","output":[1,2]})"},
      {script(dir, "refuses", R"(echo '{"status":"failed"}')"), "failed",
       R"({"backend":"browser-use","call_id":"call_1","display":"browser","status":"failed"})"},
      {script(dir, "crashes", "echo '  boom \n' >&2; exit 3"), "failed", "browser-use bridge command failed; stderr: boom"},
      {script(dir, "quiet-fail", "exit 1"), "failed", "browser-use bridge command failed"},
      {script(dir, "chatty", "echo hello"), "failed", "browser-use bridge returned non-JSON"},
      {script(dir, "with-args", "true") + " --flag", "failed",
       "failed to start browser-use bridge command '" + (dir.path() / "with-args").string() + " --flag'"},
      {"no-such-bridge-program", "failed", "failed to start browser-use bridge command 'no-such-bridge-program'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = reported(loop.run(execute_browser_use_command_bridge(kClick, c.command)));
    EXPECT_EQ(out.status, c.status);
    if (out.output.contains("error")) {
      EXPECT_EQ(message_of(out), c.output_or_message);
    } else {
      EXPECT_EQ(json::to_string(out.output), c.output_or_message);
    }
  }
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(BrowserUseAction, TheUrlWinsAndWhiteSpaceCountsAsUnset) {
  TempDir dir;
  FakeUpstream bridge;
  bridge.set_default(FakeReply::json(200, R"({"via":"http"})"));
  Loop loop;
  ComputerExecutorConfig config;
  config.backend = ComputerExecutorBackend::BrowserUse;
  config.http = loop.client_ptr();
  const std::string command = script(dir, "bridge", R"(echo '{"via":"command"}')");
  auto via = [&] {
    auto out = reported(loop.run(execute_browser_use_action(config, kClick)));
    return out.output.contains("via") ? out.output["via"].get<std::string>() : message_of(out);
  };
  {
    ScopedEnv url("MORLITH_BROWSER_USE_BRIDGE_URL", (" " + bridge.url("/") + " ").c_str());
    ScopedEnv cmd("MORLITH_BROWSER_USE_BRIDGE_COMMAND", command.c_str());
    EXPECT_EQ(via(), "http");
  }
  {
    ScopedEnv url("MORLITH_BROWSER_USE_BRIDGE_URL", " \t");
    ScopedEnv cmd("MORLITH_BROWSER_USE_BRIDGE_COMMAND", (command + "\n").c_str());
    EXPECT_EQ(via(), "command");
  }
  {
    ScopedEnv url("MORLITH_BROWSER_USE_BRIDGE_URL", nullptr);
    ScopedEnv cmd("MORLITH_BROWSER_USE_BRIDGE_COMMAND", "  ");
    EXPECT_EQ(via(),
              "browser-use computer executor is configured but neither MORLITH_BROWSER_USE_BRIDGE_URL nor "
              "MORLITH_BROWSER_USE_BRIDGE_COMMAND is set");
  }
}

TEST(BrowserUseAction, TimeOutKillsTheBridgeCommandWithItsChildren) {
  TempDir dir;
  Loop loop;
  const std::string started = (dir.path() / "started").string();
  // The bridge starts a grandchild and waits for it; both carry the payload
  // (with the unique call id) in their environment.
  const std::string command = script(dir, "slow-bridge", "sleep 300 &\necho $! > '" + started + "'\nwait");
  const std::string call_id = "call-timeout-" + std::to_string(::getpid());
  ScopedEnv cmd("MORLITH_BROWSER_USE_BRIDGE_COMMAND", command.c_str());
  ComputerExecutorConfig config;
  config.timeout_secs = 2;
  config.backend = ComputerExecutorBackend::BrowserUse;
  const ComputerActionInvocation invocation{call_id, "default", json::Value::object()};
  auto out = loop.run(execute_action(config, invocation));
  EXPECT_EQ(message_of(out), "computer action timed out after 2s");
  ASSERT_TRUE(fs::exists(started)) << "the bridge never ran";
  // Killed at once; the reaper collects the bridge, init its grandchild.
  std::vector<int> left = processes_marked(call_id);
  for (int i = 0; i < 500 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = processes_marked(call_id);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " bridge processes still running";
}

}  // namespace
}  // namespace morlith
