// File: proc/reaper.hpp (internal to the proc module)
//
// The reaper: one background thread that collects children nobody waits
// for any more (dropped or released handles), so that none stays a zombie.
// It polls waitpid(pid, WNOHANG) for exactly the pids handed to it, every
// 10 ms at first and backing off to once a second while they keep
// running; with nothing to collect it sleeps. No SIGCHLD handler, no
// waitpid(-1).
//
// Example:
//   ::kill(-pid, SIGKILL);
//   Reaper::instance().adopt(pid);
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace morlith::proc {

class Reaper {
 public:
  // instance(): the process's reaper; its thread starts on the first
  // adopt(). Never destroyed. Thread-safe.
  [[nodiscard]] static Reaper& instance();

  // adopt(): `pid` (a child of this process that nobody else will wait
  // for) is reaped once it ends. Never blocks for long. Thread-safe.
  void adopt(pid_t pid);

  // pending(): how many adopted children have not ended yet. Thread-safe.
  [[nodiscard]] std::size_t pending() const;

 private:
  Reaper() = default;
  struct State;
  State& state() const;
};

}  // namespace morlith::proc
