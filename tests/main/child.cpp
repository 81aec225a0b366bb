/*
 * Starts the built gateway executable as a child process and gives tests ways to watch it, along
 * with helpers for ports, polling, shell commands, node SDK scripts and event streams. Child
 * spawns the binary with a chosen environment and working directory and sends standard output and
 * error to files in its own temporary directory; out(), err() and wait_for_output() re-read those
 * files on each call. wait() reaps the process once and caches the status, and the destructor
 * kills and reaps a child that was never reaped. ScriptGateway ties these together: it picks a
 * port with free_port(), builds options with gateway_options() and runs node client scripts
 * against the child through run_shell().
 */
#include "child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "json/reader.hpp"

extern char** environ;

namespace morlith::testing {


std::filesystem::path morlith_binary() { return MORLITH_EXECUTABLE; }

// argv_s and env_s own the strings, while argv and envp only hold pointers into them, so both
// string vectors must stay alive until posix_spawn returns. Only options.env and the sanitizer
// variables reach the child; nothing else from the test's own environment is inherited.
Child::Child(const ChildOptions& options) {
  const std::string binary = morlith_binary().string();
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_s;
  // PATH is added only when the caller gave none, so a caller's PATH always wins.
  if (!options.env.contains("PATH")) env_s.push_back("PATH=/usr/bin:/bin");
  for (const auto& [k, v] : options.env) env_s.push_back(k + "=" + v);
  // Sanitizer settings of the test run reach the child too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A sanitizer variable the caller set explicitly is left as given.
    if (const char* v = std::getenv(name); v && !options.env.contains(name)) {
      env_s.push_back(std::string(name) + "=" + v);
    }
  }
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The file actions run in order in the child before exec: standard input from /dev/null, then
  // output and error truncated into out and err under io_, then the chdir. The two output paths
  // are therefore opened before the working directory changes.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (io_.path() / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (io_.path() / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // posix_spawn does not search PATH, so binary must be a full path. Throwing here means the
  // destructor never runs, so no kill is sent to pid_.
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

// A known status means the child was already reaped. Otherwise SIGKILL and a wait of up to 10 s
// reap it, so no zombie is left behind.
Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)wait(std::chrono::seconds(10));
  }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

// Polls waitpid with WNOHANG every 10 ms instead of blocking, so a hung child cannot stall the
// test past timeout. The status is cached because a reaped pid cannot be waited for again; later
// calls return it at once.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal maps to 128 plus the signal number, as shells report it: SIGTERM (15)
      // gives 143 and SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // A waitpid error is treated like a still-running child until the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each call reads the file anew, so it returns whatever the child has written up to now.
std::string Child::out() const { return read_text(io_.path() / "out"); }
std::string Child::err() const { return read_text(io_.path() / "err"); }

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  // Re-reads the whole standard output file on each 10 ms poll; standard error is not searched.
  return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

namespace {

// 127.0.0.1:`port`.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  // Binding port 0 lets the kernel pick a free port, and getsockname then reports which one. Any
  // failing step throws.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on the loopback address");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Whether a listener could bind 127.0.0.1:`port` now.
bool bindable(std::uint16_t port) {
  // Binds without listening and closes at once, so a true result says nothing about the port a
  // moment later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  // A port the kernel hands out itself comes from the range it also gives
  // outgoing connections, and a test's client could take it as its own
  // end before the gateway under test binds it.
  int ephemeral_low = 32768;
  // Only the first number of the file, the low end of the kernel's range, is read.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr int kLow = 10000;
  // Random picks need a span of over 1000 ports below that low end: with 32768 they come from
  // 10000 to 32767. Up to 64 picks are tried. If none binds, or the span is too small, the kernel
  // chooses through a LoopbackListener, whose socket closes on return so the caller can bind the
  // port.
  if (ephemeral_low > kLow + 1000) {
    // thread_local gives each thread its own seeded generator, so parallel callers share no
    // generator state.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLow, ephemeral_low - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(rng));
      if (bindable(port)) return port;
    }
  }
  LoopbackListener l;
  return l.port();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // done() is checked before any sleep, so a condition that already holds returns true at once,
  // even with a zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

RunResult run_to_end(const ChildOptions& options) {
  // On timeout the status becomes -1 and the Child destructor kills the process. The outputs are
  // read after the wait so they hold everything written.
  Child child(options);
  RunResult r;
  r.status = child.wait().value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

std::filesystem::path source_dir() {
  // Three parent_path steps walk from tests/main/child.cpp up through tests/main and tests to the
  // root of the tree.
  if (const char* dir = std::getenv("MORLITH_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

ShellOutput run_shell(const std::string& command) {
  ShellOutput result;
  // Only the command's standard output is read; standard error goes wherever the shell sends it
  // unless the command redirects it.
  FILE* pipe = ::popen(command.c_str(), "r");
  // If popen fails, the result keeps status -1 and empty output.
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command killed by a signal reports -1 instead of a status.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool sdk_installed(std::string_view package) {
  return std::filesystem::exists(source_dir() / "third_party" / "npm" / "node_modules" / package / "package.json");
}

ShellOutput run_sdk_script(std::string_view name, std::uint16_t port, std::string_view api_key,
                           const std::filesystem::path& cwd) {
  const std::filesystem::path npm = source_dir() / "third_party" / "npm";
  // exec 2>&1 makes the whole shell, node included, write standard error into the pipe. The three
  // variables are assigned for the node command only, each value inside single quotes.
  const std::string command = "exec 2>&1; cd '" + cwd.string() + "' && MORLITH_NPM_DIR='" + npm.string() +
                              "' BASE_URL='http://127.0.0.1:" + std::to_string(port) + "/v1' API_KEY='" +
                              std::string(api_key) + "' node '" +
                              (source_dir() / "tests" / "main" / name).string() + "'";
  return run_shell(command);
}

ChildOptions gateway_options(std::uint16_t port, const std::string& upstream, std::string_view api_key,
                             const std::filesystem::path& root, std::vector<std::string> extra) {
  std::filesystem::create_directories(root / "home");
  std::vector<std::string> args = {"--port", std::to_string(port), "--upstream", upstream, "--client-api-key",
                                   std::string(api_key)};
  args.insert(args.end(), extra.begin(), extra.end());
  // The fields are in ChildOptions order: the arguments, an environment holding only HOME and
  // NO_COLOR (Child adds PATH), and root as the working directory.
  return {std::move(args), {{"HOME", (root / "home").string()}, {"NO_COLOR", "1"}}, root};
}

// Members are initialised in declaration order (root_, port_, child_), so the temporary directory
// and the port exist before the child is started with them.
ScriptGateway::ScriptGateway(const std::string& upstream, std::vector<std::string> extra)
    : port_(free_port()), child_(gateway_options(port_, upstream, kKey, root_.path(), std::move(extra))) {}

// Serving is judged by that line appearing in standard output, within wait_for_output's default 20
// s.
bool ScriptGateway::serving() const { return child_.wait_for_output("graceful shutdown: draining"); }

std::string ScriptGateway::output() const { return child_.out() + child_.err(); }

std::expected<json::Value, std::string> ScriptGateway::run(std::string_view script) const {
  const ShellOutput client = run_sdk_script(script, port_, kKey, root_.path());
  // rfind finds the newline before the last line that starts with '{', and the index then moves
  // past it. Output that is a single such line starting at 0 is also accepted. For
  // log\n{"ok":1}\n, parsing starts at the '{' and runs to the end.
  std::size_t last = client.out.rfind("\n{");
  last = last != std::string::npos ? last + 1 : (client.out.starts_with('{') ? 0 : std::string::npos);
  // A nonzero exit or an unparseable tail yields the error text, holding both the script's output
  // and the gateway's.
  if (client.status == 0 && last != std::string::npos) {
    if (auto parsed = json::parse(client.out.substr(last)); parsed.has_value()) return std::move(*parsed);
  }
  return std::unexpected("exit status " + std::to_string(client.status) + ":\n" + client.out +
                         "\ngateway:\n" + output());
}

std::optional<int> ScriptGateway::stop() {
  // After SIGTERM the wait gives at most 20 s. nullopt means the gateway had not exited, and the
  // destructor then kills it.
  child_.signal(SIGTERM);
  return child_.wait();
}

std::vector<json::Value> sse_data(const std::string& stream) {
  std::vector<json::Value> events;
  std::size_t at = 0;
  // 6 is the length of "data: ". A payload runs to the next newline; on a last line without one,
  // end is npos and substr stops at the string's end, and setting at to npos ends the loop.
  // Payloads that do not parse are skipped.
  while ((at = stream.find("data: ", at)) != std::string::npos) {
    const std::size_t end = stream.find('\n', at);
    if (auto v = json::parse(std::string_view(stream).substr(at + 6, end - at - 6))) events.push_back(std::move(*v));
    at = end;
  }
  return events;
}

}  // namespace morlith::testing
