/*
 * Starts children with posix_spawn and owns them until they are reaped or handed to the reaper.
 * spawn() builds the environment, resolves the program and turns each Stdio mode into spawn file
 * actions. It keeps the parent's pipe ends in the Child. Waits cache the status and clear owned_,
 * after which kill_group() and drop() do nothing; a still-owned child is killed and passed to the
 * Reaper when dropped. capture() reads both output pipes with poll() before the blocking wait.
 */
#include "proc/child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "proc/reaper.hpp"

namespace morlith::proc {
namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  // Only a default disposition is replaced, so a SIGPIPE handler installed elsewhere in the
  // process stays.
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// A pipe whose two ends are close-on-exec and above 2, so that moving the
// child's end onto 0, 1 or 2 never overwrites another end.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<UniqueFd> above_stdio(int fd) {
  UniqueFd held(fd);
  if (fd > 2) return held;
  // Takes the lowest free descriptor at or above 3; returning `held` closes the original low fd.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(Error::from_errno(errno));
  return UniqueFd(moved);
}

Result<Pipe> make_pipe() {
  int fds[2];
  // If stdin was closed, pipe2 may return 0 for an end, which a later dup2 onto 0 in the child
  // would replace.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  Pipe p;
  p.read = MORLITH_TRY(above_stdio(r.release()));
  p.write = MORLITH_TRY(above_stdio(w.release()));
  return p;
}

// Returns a view into `env`, which must outlive it; the first PATH= entry wins, e.g. "PATH=/bin"
// gives "/bin".
std::optional<std::string_view> path_of(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return std::nullopt;
}

// Holds the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  // Both are destroyed on every return path, including the early returns of MORLITH_TRY.
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ExitStatus ExitStatus::from_wait_status(int status) noexcept {
  if (WIFSIGNALED(status)) return ExitStatus{.code = 0, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WIFEXITED(status) ? WEXITSTATUS(status) : 0, .signal = 0};
}

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) out += std::string(" (SIG") + abbrev + ")";
  return out;
}

Result<Child> Child::spawn(const Command& command) {
  ignore_sigpipe_once();
  // One environment serves both the PATH look-up and envp, so the program is found with the
  // child's own PATH.
  const std::vector<std::string> env = child_environment(command, current_environment());
  auto program = find_program(command.program, path_of(env));
  if (!program) return std::unexpected(Error::from_errno(program.error()));

  SpawnSetup setup;
  Child child;
  std::array<UniqueFd, 3> child_ends;  // closed in the parent once the child runs
  const std::array<Stdio, 3> modes = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  // Pointers into `child`, so the parent ends land in the handle that spawn() returns.
  std::array<UniqueFd*, 3> parent_ends = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        ::posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kPipe: {
        // On failure, pipes made for earlier streams close with their UniqueFds and nothing is
        // started.
        Pipe p = MORLITH_TRY(make_pipe());
        // Standard input gives the child the read end; standard output and error give it the write
        // end.
        if (fd == 0) {
          child_ends[fd] = std::move(p.read);
          *parent_ends[fd] = std::move(p.write);
        } else {
          child_ends[fd] = std::move(p.write);
          *parent_ends[fd] = std::move(p.read);
        }
        ::posix_spawn_file_actions_adddup2(&setup.actions_, child_ends[fd].get(), fd);
        break;
      }
    }
  }
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(&setup.actions_, command.cwd->c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);

  // Signal mask and defaults are always reset; the group flags add a new group (setpgroup 0 makes
  // the child's pid its group id) or a new session.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.group == Group::kOwn) flags |= POSIX_SPAWN_SETPGROUP;
  if (command.group == Group::kSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &all);
  ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  ::posix_spawnattr_setflags(&setup.attr_, flags);

  std::vector<char*> argv;
  // argv[0] is the program as given, not the resolved path; the strings of `command` and `env`
  // live past the spawn call.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions_, &setup.attr_, argv.data(), envp.data());
  // posix_spawn reports failure in its return value rather than errno.
  if (rc != 0) return std::unexpected(Error::from_errno(rc));
  child.pid_ = pid;
  child.group_ = command.group;
  child.owned_ = true;
  return child;
}

// Exchanging pid_ and owned_ leaves the source unowned, so its destructor neither kills nor hands
// off.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      owned_(std::exchange(other.owned_, false)),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    owned_ = std::exchange(other.owned_, false);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() noexcept {
  if (!owned_) return;
  (void)kill_group(SIGKILL);
  owned_ = false;
  // The reaper collects the killed child later; drop() never waits itself.
  Reaper::instance().adopt(pid_);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (!owned_) return fail("the child process was released");
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // A zero return means the child still runs; EINTR retries the loop.
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      // Cleared after reaping so kill_group() cannot signal a pid the system may have reused.
      owned_ = false;
      return status_;
    }
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (!owned_) return fail("the child process was released");
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      owned_ = false;
      return *status_;
    }
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
}

bool Child::kill_group(int signal) noexcept {
  if (!owned_) return false;
  // A negative pid signals the whole group whose id is pid_, valid because kOwn and kSession make
  // the child its group leader.
  const pid_t target = group_ == Group::kShared ? pid_ : -pid_;
  return ::kill(target, signal) == 0;
}

void Child::release() noexcept {
  if (!owned_) return;
  owned_ = false;
  Reaper::instance().adopt(pid_);
}

Result<Output> capture(Command command) {
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  Child child = MORLITH_TRY(Child::spawn(command));
  Output output;
  std::array<pollfd, 2> fds = {pollfd{child.stdout_fd().get(), POLLIN, 0}, pollfd{child.stderr_fd().get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&output.out, &output.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    // Waits indefinitely for either pipe; reading both in one loop keeps the child from blocking
    // on a full pipe.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // poll() skips negative descriptors
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(Error::from_errno(errno));
      }
    }
  }
  // Reached only after both pipes closed; on an earlier error return the Child destructor kills
  // the group.
  output.status = MORLITH_TRY(child.wait());
  return output;
}

Result<ExitStatus> run(const Command& command) {
  Child child = MORLITH_TRY(Child::spawn(command));
  return child.wait();
}

bool pid_alive(pid_t pid) noexcept {
  // Zero and negative ids address process groups, and 1 is init, so they are excluded.
  if (pid <= 1) return false;
  // EPERM means the process exists but may not be signalled by us.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace morlith::proc
