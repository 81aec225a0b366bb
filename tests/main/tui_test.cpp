// The configuration menu of the real executable on a real terminal: tmux
// runs `morlith tui` in a detached pane, keys go in with send-keys and the
// screen comes back with capture-pane.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <thread>

#include "child.hpp"
#include "config/args.hpp"
#include "support/http_client.hpp"

namespace morlith::testing {
namespace {

using namespace std::chrono_literals;

// The output of a shell command.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A tmux server of its own with one detached 100x50 pane running `command`;
// the server and everything in it go with the object.
class TmuxPane {
 public:
  TmuxPane(const std::filesystem::path& socket, const std::string& command)
      : tmux_("tmux -u -f /dev/null -S " + socket.string()) {
    const std::string start = tmux_ + " new-session -d -x 100 -y 50 -s menu '" + command + "'";
    started_ = std::system(start.c_str()) == 0;
  }
  ~TmuxPane() { (void)std::system((tmux_ + " kill-server 2>/dev/null").c_str()); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  [[nodiscard]] bool started() const { return started_; }

  // program_pid(): the process the pane's shell is running, or -1.
  [[nodiscard]] pid_t program_pid() const {
    const std::string shell = command_output(tmux_ + " display-message -p -t menu '#{pane_pid}'");
    const std::string children =
        read_text("/proc/" + std::to_string(std::stoi(shell)) + "/task/" + std::to_string(std::stoi(shell)) +
                  "/children");
    return children.empty() ? -1 : std::stoi(children);
  }

  // keys(): named keys ("Down", "Enter", "Escape", "C-u") one after another.
  void keys(std::initializer_list<const char*> names) {
    for (const char* name : names) send(std::string(name));
  }
  // type(): literal text.
  void type(const std::string& text) { send("-l " + text); }

  // screen(): the pane's text, wrapped lines joined, with its history.
  [[nodiscard]] std::string screen() const {
    return command_output(tmux_ + " capture-pane -p -J -S - -t menu");
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return wait_until([&] { return screen().find(text) != std::string::npos; }, timeout);
  }

 private:
  void send(const std::string& what) {
    (void)std::system((tmux_ + " send-keys -t menu " + what).c_str());
    // Keys sent apart reach the program apart (Esc is not read as Alt).
    std::this_thread::sleep_for(150ms);
  }

  std::string tmux_;
  bool started_ = false;
};

class Menu : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path config_file() const { return home() / ".morlith" / "config.json"; }

  void SetUp() override {
    if (command_output("command -v tmux").empty()) FAIL() << "tmux is missing: run scripts/setup";
    std::filesystem::create_directories(home());
  }

  // `morlith tui` in a pane; after it ends the pane shows "exit=<status>".
  std::unique_ptr<TmuxPane> open_menu() {
    const std::string command =
        "env -i HOME=" + home().string() + " PATH=/usr/bin:/bin TERM=xterm-256color NO_COLOR=1 " +
        morlith_binary().string() + " --upstream http://127.0.0.1:9/v1 tui; echo exit=$?; sleep 600";
    auto pane = std::make_unique<TmuxPane>(root.path() / "tmux.sock", command);
    EXPECT_TRUE(pane->started());
    EXPECT_TRUE(pane->wait_for("确认并启动服务")) << pane->screen();
    return pane;
  }

  // From the main menu: the port row of the basic settings, edited to `text`.
  static void set_port(TmuxPane& pane, const std::string& text) {
    pane.keys({"Down", "Enter"});
    ASSERT_TRUE(pane.wait_for("最大请求体(MB)")) << pane.screen();
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for("Ctrl+U 清空行")) << pane.screen();
    pane.keys({"C-u"});  // empties the starting text
    pane.type(text);
    pane.keys({"Enter"});
    back_to_main_menu(pane);
  }

  // Esc, then waits until the main menu shows: a key sent while Esc is still
  // unread would arrive together with it and be read as Alt+key.
  static void back_to_main_menu(TmuxPane& pane) {
    pane.keys({"Escape"});
    ASSERT_TRUE(pane.wait_for("q/Esc 退出")) << pane.screen();
  }
};

TEST_F(Menu, ChangedPortIsSavedConfirmedAndServed) {
  const std::uint16_t port = free_port();
  auto pane = open_menu();
  set_port(*pane, std::to_string(port));

  // Save from the main menu (row 6), then confirm (row 7).
  pane->keys({"Down", "Down", "Down", "Down", "Down", "Down", "Enter"});
  ASSERT_TRUE(pane->wait_for("配置已保存到: " + config_file().string())) << pane->screen();
  auto saved = Args::load_from_file(config_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->port, port);

  pane->keys({"Down", "Enter"});
  ASSERT_TRUE(pane->wait_for("[Y] 确认并启动服务")) << pane->screen();
  EXPECT_NE(pane->screen().find(std::to_string(port)), std::string::npos);
  pane->keys({"y"});
  ASSERT_TRUE(pane->wait_for("graceful shutdown: draining")) << pane->screen();
  EXPECT_NE(pane->screen().find("TUI 配置完成，启动服务..."), std::string::npos) << pane->screen();
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200u);
}

TEST_F(Menu, CancelEndsWithStatusZeroAndWritesNothing) {
  auto pane = open_menu();
  pane->keys({"Down", "Enter"});  // the basic settings
  ASSERT_TRUE(pane->wait_for("最大请求体(MB)")) << pane->screen();
  pane->keys({"q"});  // q does nothing here
  back_to_main_menu(*pane);
  pane->keys({"q"});
  ASSERT_TRUE(pane->wait_for("exit=0")) << pane->screen();
  EXPECT_NE(pane->screen().find("用户取消，退出。"), std::string::npos) << pane->screen();
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Menu, InvalidNumberStaysInTheMenu) {
  auto pane = open_menu();
  set_port(*pane, "99999");
  pane->keys({"Up", "End"});  // End does nothing on the list
  for (int i = 0; i < 7; ++i) pane->keys({"Down"});
  pane->keys({"Enter"});
  ASSERT_TRUE(pane->wait_for("[Y] 确认并启动服务")) << pane->screen();
  pane->keys({"y"});
  ASSERT_TRUE(pane->wait_for("配置验证失败: 端口号无效: 99999")) << pane->screen();
  EXPECT_EQ(pane->screen().find("exit="), std::string::npos);
  // Still the menu: back to the main menu and out.
  back_to_main_menu(*pane);
  pane->keys({"Escape"});
  ASSERT_TRUE(pane->wait_for("exit=0")) << pane->screen();
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Menu, FatalSignalRestoresTheTerminal) {
  auto pane = open_menu();
  const pid_t pid = pane->program_pid();
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(pane->wait_for("exit=")) << pane->screen();
  EXPECT_EQ(pane->screen().find("exit=0"), std::string::npos) << pane->screen();
  // Back on the normal screen: the menu is gone with the alternate screen.
  EXPECT_EQ(pane->screen().find("确认并启动服务"), std::string::npos) << pane->screen();
}

}  // namespace
}  // namespace morlith::testing
