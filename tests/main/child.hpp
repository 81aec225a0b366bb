// Test helpers of the program tests: temporary directories and the real
// `morlith` executable run as a child process with a given environment,
// working directory and arguments, its output going to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "support/temp_dir.hpp"

namespace morlith::testing {

// The client key the program tests start a gateway with.
inline constexpr std::string_view kKey = "sk-local";

// A zorov config that names only a model.
inline constexpr std::string_view kZorovConfig = "model = \"gpt-5\"\n";

// The built executable.
[[nodiscard]] std::filesystem::path morlith_binary();

struct ChildOptions {
  std::vector<std::string> args;              // after the program name
  std::map<std::string, std::string> env;     // the whole environment (PATH is added)
  std::filesystem::path cwd;
};

// A running child; kills it (SIGKILL) when destroyed while still running.
class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // wait(): the exit status (or 128 + signal), or nullopt after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  [[nodiscard]] std::string out() const;  // standard output so far
  [[nodiscard]] std::string err() const;  // standard error so far
  // wait_for_output(): true once standard output contains `text`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  TempDir io_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP socket listening on 127.0.0.1 at a free port, closed on destruction.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// free_port(): a port that was free a moment ago, from below the range the
// kernel gives outgoing connections: a connection of a test running beside
// this one cannot take it before the caller binds it.
[[nodiscard]] std::uint16_t free_port();

// wait_until(): polls `done` every 10 ms; false when `timeout` passes first.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// run_to_end(): starts the child and waits for it (20 s at most).
[[nodiscard]] RunResult run_to_end(const ChildOptions& options);

// source_dir(): the project's source tree.
[[nodiscard]] std::filesystem::path source_dir();

struct ShellOutput {
  int status = -1;  // the exit status, -1 when the command did not exit normally
  std::string out;
};

// run_shell(): runs `command` through the shell and collects its standard output.
[[nodiscard]] ShellOutput run_shell(const std::string& command);

// sdk_installed(): whether scripts/setup has installed the npm package
// `package` (a test peer: the openai SDK, the AI SDK "ai", ...).
[[nodiscard]] bool sdk_installed(std::string_view package = "openai");

// run_sdk_script(): runs the node script `name` of tests/main in `cwd` with
// MORLITH_NPM_DIR, BASE_URL ("http://127.0.0.1:<port>/v1") and API_KEY set;
// standard error goes into the output too.
[[nodiscard]] ShellOutput run_sdk_script(std::string_view name, std::uint16_t port, std::string_view api_key,
                                         const std::filesystem::path& cwd);

// gateway_options(): the real executable serving on `port` against
// `upstream` with the client key `api_key`, `extra` arguments after those,
// HOME at `root`/home (created) and `root` as its working directory.
[[nodiscard]] ChildOptions gateway_options(std::uint16_t port, const std::string& upstream, std::string_view api_key,
                                           const std::filesystem::path& root, std::vector<std::string> extra = {});

// A gateway serving a fresh data directory against `upstream` with the
// client key kKey, for the node client scripts of tests/main.
class ScriptGateway {
 public:
  explicit ScriptGateway(const std::string& upstream, std::vector<std::string> extra = {});

  // serving(): true once the gateway has started serving.
  [[nodiscard]] bool serving() const;
  // output(): what the gateway has written so far.
  [[nodiscard]] std::string output() const;
  // run(): runs the script against the gateway and parses the last line of
  // its output that starts with "{"; an error holds the script's output and
  // the gateway's.
  [[nodiscard]] std::expected<json::Value, std::string> run(std::string_view script) const;
  // stop(): asks the gateway to shut down; its exit status.
  std::optional<int> stop();

 private:
  TempDir root_;
  std::uint16_t port_;
  Child child_;
};

// sse_data(): the "data:" payloads of an event stream that parse as JSON.
[[nodiscard]] std::vector<json::Value> sse_data(const std::string& stream);

}  // namespace morlith::testing
