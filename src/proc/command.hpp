// File: proc/command.hpp
//
// What to start as a child process: the program, its arguments, working
// directory, environment, standard streams and process group. A Command is
// a plain record; proc/child.hpp starts it (blocking callers) and
// proc/async_child.hpp starts it for coroutines.
//
// The contract every start keeps, whatever the record says:
//   - no shell and no word splitting: `program` and each of `args` reach the
//     child as they are;
//   - a `program` without '/' is looked up in the PATH of the child's own
//     environment (after the overlay below), else used as the path given;
//   - every descriptor other than 0, 1 and 2 is closed in the child (the
//     gateway's sockets are not all close-on-exec);
//   - the child starts with an empty signal mask and every signal at its
//     default disposition (the gateway ignores SIGPIPE; its children must
//     not inherit that);
//   - the three API-key variables ("MORLITH_API_KEY", "MORLITH_CLIENT_API_KEY",
//     "MORLITH_VISION_API_KEY") and their "TALMERE_" forms are removed from
//     the inherited environment unless `keep_api_keys` is set: a tool server,
//     node or a bridge command must not be able to hand our keys on. Only the
//     background copy of the gateway itself keeps them.
//
// Example:
//   proc::Command cmd{.program = "npx", .args = {"-y", "some-mcp-server"}};
//   cmd.env["NODE_ENV"] = "production";
//   cmd.stdin_mode = cmd.stdout_mode = proc::Stdio::kPipe;
//   auto child = proc::Child::spawn(cmd);   // or AsyncChild::spawn(ex, cmd)
//
// Everything here is plain data and pure functions: thread-safe.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morlith::proc {

// How one of the child's standard streams is connected.
enum class Stdio {
  kInherit,  // the gateway's own descriptor
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the parent holds
};

// Where the child stands among process groups and sessions.
enum class Group {
  kOwn,      // its own process group: kill_group() reaches its descendants
  kSession,  // a new session (and group), detached from the terminal: the
             // background copy, which must survive the terminal's end
  kShared,   // the gateway's own group, so that the terminal's Ctrl+C reaches
             // it too (`tail -f` in the foreground); kill_group() then
             // signals the child alone
};

// The variables that hold the gateway's API keys.
inline constexpr std::array<std::string_view, 6> kApiKeyVariables = {
    "MORLITH_API_KEY",  "MORLITH_CLIENT_API_KEY",  "MORLITH_VISION_API_KEY",
    "TALMERE_API_KEY",  "TALMERE_CLIENT_API_KEY",  "TALMERE_VISION_API_KEY",
};

struct Command {
  std::string program{};                     // a name looked up in PATH, or a path
  std::vector<std::string> args{};           // after the program name
  std::optional<std::filesystem::path> cwd{};  // none: the gateway's working directory
  std::map<std::string, std::string> env{};  // set or replaced in the child
  std::vector<std::string> env_remove{};     // removed from the inherited environment
  bool clear_env = false;                    // inherit nothing; only `env`
  bool keep_api_keys = false;                // see the file comment
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  Group group = Group::kOwn;
};

// child_environment()
//
// The environment the child gets, as "NAME=value" texts: `inherited` (unless
// `clear_env`) without the variables of `env_remove` and, unless
// `keep_api_keys`, without the API-key variables; then every entry of `env`
// set or replaced. Entries of `inherited` without '=' are dropped. The
// overlay is applied last, so a variable the caller sets explicitly is
// passed even when it is one of the key variables.
//
// Example:
//   child_environment(Command{.env = {{"A", "1"}}}, {"A=0", "MORLITH_API_KEY=k", "B=2"})
//     == {"A=1", "B=2"}
[[nodiscard]] std::vector<std::string> child_environment(const Command& command,
                                                         const std::vector<std::string>& inherited);

// current_environment()
//
// The gateway's own environment as "NAME=value" texts. Reads `environ`:
// safe as long as nothing changes the environment meanwhile (the program
// does so only at start, before other threads exist).
[[nodiscard]] std::vector<std::string> current_environment();

// find_program()
//
// The file that a start of `program` runs, given the child's PATH value
// (none: "/usr/local/bin:/usr/bin:/bin"). A program containing '/' is
// returned as it is. Otherwise each non-empty PATH entry is tried in order
// and the first regular file there that we may execute wins; a relative
// entry is made absolute against our working directory. Fails with ENOENT
// when nothing is found, or EACCES when only files we may not execute were.
// Blocking (file-system look-ups); thread-safe.
//
// Example:
//   find_program("sh", "/nowhere:/bin")  -> "/bin/sh"
//   find_program("missing", "/bin")      -> unexpected(ENOENT)
[[nodiscard]] std::expected<std::filesystem::path, int> find_program(std::string_view program,
                                                                     std::optional<std::string_view> path);

}  // namespace morlith::proc
