// The Playwright backend end to end: node runs the built-in script, which
// drives the system Chromium (both installed by scripts/setup) against a
// page served on loopback. The page writes what happened into its address
// fragment, so the result's "url" shows whether the action reached it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "executor/computer.hpp"
#include "executor/execute.hpp"
#include "executor/playwright_script.hpp"
#include "executor/processes_marked.hpp"
#include "json/writer.hpp"
#include "proc/child.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "action_message.hpp"

namespace morlith {
namespace {

using testing::message_of;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeUpstream;
using testing::processes_marked;
using testing::TempDir;

constexpr std::string_view kPage = R"(<!doctype html>
<html><body style="margin:0">
<input id="q" autofocus style="position:absolute;left:300px;top:300px">
<script>
document.addEventListener('mousedown', (e) => { location.hash = 'clicked-' + e.clientX + '-' + e.clientY; });
q.addEventListener('input', () => { location.hash = 'typed-' + q.value; });
q.addEventListener('keydown', (e) => { if (e.key === 'Enter') location.hash = 'enter-' + q.value; });
q.focus();
</script>
</body></html>)";

fs::path source_dir() {
  if (const char* dir = std::getenv("MORLITH_SOURCE_DIR")) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// The first `n` bytes of standard base64 `text`.
std::string decode_prefix(std::string_view text, std::size_t n) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos || out.size() >= n) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

class PlaywrightAction : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path package = source_dir() / "third_party" / "npm" / "node_modules" / "playwright-core";
    ASSERT_TRUE(fs::exists(package)) << package << " is missing: run scripts/setup";
    FakeReply html;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = {{{}, std::string(kPage)}};
    page_.set_default(std::move(html));
  }
  void TearDown() override { ::unsetenv("MORLITH_PLAYWRIGHT_STATE_DIR"); }

  // Runs `action` through execute_action() with the Playwright backend.
  ComputerActionOutput act(json::Value action, std::string display = "browser", std::uint64_t timeout_secs = 90) {
    ComputerExecutorConfig config;
    config.timeout_secs = timeout_secs;
    config.backend = ComputerExecutorBackend::Playwright;
    const ComputerActionInvocation invocation{"call_pw", std::move(display), std::move(action)};
    asio::io_context io;
    auto fut = asio::co_spawn(io, execute_action(config, invocation), asio::use_future);
    io.run();
    return fut.get();
  }

  std::string url_of(const ComputerActionOutput& out) {
    EXPECT_EQ(out.status, "completed") << json::to_string(out.output);
    return out.output.value("url", "");
  }

  FakeUpstream page_;
  TempDir state_;
};

TEST_F(PlaywrightAction, ClickReachesThePageAndTheScreenshotIsAViewportPng) {
  ::setenv("MORLITH_PLAYWRIGHT_STATE_DIR", state_.path().c_str(), 1);
  const std::string page = page_.url("/form");

  auto clicked = act({{"type", "click"}, {"url", page}, {"x", 40}, {"y", 30}, {"display", "d 1/x"}});
  EXPECT_EQ(url_of(clicked), page + "#clicked-40-30");
  EXPECT_EQ(clicked.output["backend"], "playwright");
  EXPECT_EQ(clicked.output["action_type"], "click");
  EXPECT_EQ(clicked.output["call_id"], "call_pw");
  EXPECT_EQ(clicked.output["display"], "browser");
  // The viewport as a PNG of the default size.
  const std::string screenshot = clicked.output.value("screenshot", "");
  ASSERT_TRUE(screenshot.starts_with("data:image/png;base64,")) << screenshot.substr(0, 64);
  const std::string head = decode_prefix(std::string_view(screenshot).substr(22), 24);
  ASSERT_EQ(head.size(), 24u);
  EXPECT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(head.substr(16, 8), std::string("\0\0\x04\0\0\0\x03\0", 8));  // 1024 x 768
  EXPECT_GT(clicked.output.value("screenshot_bytes", 0), 0);

  // Another display has its own last page.
  auto other = act({{"type", "screenshot"}, {"display", "d2"}});
  EXPECT_EQ(url_of(other), "about:blank");
}

TEST_F(PlaywrightAction, TypeAndKeypressContinueOnTheDisplaysLastPage) {
  ::setenv("MORLITH_PLAYWRIGHT_STATE_DIR", state_.path().c_str(), 1);
  const std::string page = page_.url("/form");
  auto typed = act({{"type", "type"}, {"url", page}, {"text", "hi"}, {"display", "d 1/x"}});
  EXPECT_EQ(url_of(typed), page + "#typed-hi");
  // The display's state directory (unsafe characters replaced) keeps the
  // last address; the next action without a "url" reopens it.
  EXPECT_EQ(testing::read_text(state_.path() / "d_1_x" / "morlith-last-url.txt"), page + "#typed-hi");
  auto pressed = act({{"type", "keypress"}, {"keys", json::Value::array({"x", "Enter"})}, {"display", "d 1/x"}});
  EXPECT_EQ(url_of(pressed), page + "#enter-x");
}

TEST_F(PlaywrightAction, RefusesLocalFilesAndFailsOnANullAction) {
  const fs::path secret = state_.path() / "secret.html";
  testing::write_text(secret, "<p>local</p>");
  struct Case {
    json::Value action;
    std::string_view message_start;
    std::string_view stderr_part;
  };
  const Case cases[] = {
      {{{"type", "screenshot"}, {"url", "file://" + secret.string()}}, "Playwright computer action failed; stderr: ",
       "refusing to open file: URL"},
      {{{"type", "open_url"}, {"url", " FILE://" + secret.string()}}, "Playwright computer action failed; stderr: ",
       "refusing to open file: URL"},
      {{{"type", "screenshot"}, {"url", "chrome://version"}}, "Playwright computer action failed; stderr: ",
       "refusing to open chrome: URL"},
      {json::Value(), "Playwright computer action failed; stderr: ", "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::to_string(c.action));
    auto out = act(c.action);
    EXPECT_EQ(out.status, "failed");
    const std::string message = message_of(out);
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    EXPECT_NE(message.find(c.stderr_part), std::string::npos) << message;
  }
  // An open_url to a page that is allowed still works, and opens it.
  auto opened = act({{"type", "open_url"}, {"url", page_.url("/x")}});
  EXPECT_EQ(url_of(opened), page_.url("/x"));
}

TEST_F(PlaywrightAction, TimeOutEndsNodeAndItsBrowser) {
  // The marker travels in the action, so node and the browser it starts
  // carry it in their environment.
  const std::string marker = "wait-marker-" + std::to_string(::getpid());
  auto out = act({{"type", "wait"}, {"ms", 600000}, {"marker", marker}}, "browser", 5);
  EXPECT_EQ(message_of(out), "computer action timed out after 5s");
  std::vector<int> left = processes_marked(marker);
  for (int i = 0; i < 3000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = processes_marked(marker);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the action still running";
}

// The probe loads the driver as an action does: set-up installs only
// "playwright-core" among the build's npm modules, which a bare
// require('playwright') would miss. Where neither can be found, it fails.
TEST(PlaywrightProbe, LoadsTheInstalledDriverAsTheScriptDoes) {
  ASSERT_TRUE(fs::exists(source_dir() / "third_party" / "npm" / "node_modules" / "playwright-core"))
      << "playwright-core is missing: run scripts/setup";
  auto found = proc::capture(playwright_probe_command());
  ASSERT_TRUE(found.has_value()) << found.error().report();
  EXPECT_TRUE(found->status.success()) << found->err;
  EXPECT_EQ(found->out, "");  // no action ran

  TempDir empty;
  proc::Command nowhere = playwright_probe_command();
  nowhere.env["NODE_PATH"] = empty.path().string();
  nowhere.cwd = empty.path();
  auto missing = proc::capture(std::move(nowhere));
  ASSERT_TRUE(missing.has_value()) << missing.error().report();
  EXPECT_FALSE(missing->status.success());
  EXPECT_NE(missing->err.find("Cannot find module 'playwright' or 'playwright-core'"), std::string::npos)
      << missing->err;
}

}  // namespace
}  // namespace morlith
