/*
 * Keeps adopted child pids in one mutex-guarded list and, on the first adopt(), starts one
 * detached thread that reaps them with non-blocking waitpid calls. The thread sleeps on the
 * condition variable while the list is empty. Otherwise it waits the current pause between rounds;
 * the pause doubles up to one second, and every adopt() resets it to 10 ms and wakes the thread.
 */
#include "proc/reaper.hpp"

#include <errno.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace morlith::proc {

struct Reaper::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::vector<pid_t> pids;
  bool started = false;
  std::chrono::milliseconds pause{10};
};

namespace {

constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLongestPause{1000};

// True when `pid` has been reaped now or can never be (not our child).
bool collect(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // ECHILD: nothing left to reap
  }
}

}  // namespace

Reaper& Reaper::instance() {
  static Reaper* reaper = new Reaper();  // never destroyed: its thread outlives static destruction
  return *reaper;
}

Reaper::State& Reaper::state() const {
  static State* s = new State();
  return *s;
}

void Reaper::adopt(pid_t pid) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.pids.push_back(pid);
  s.pause = kFirstPause;
  if (!s.started) {
    s.started = true;
    // The thread captures the heap-allocated State by reference, and that State is never freed.
    std::thread([&s] {
      std::unique_lock lock(s.mutex);
      for (;;) {
        s.wake.wait(lock, [&s] { return !s.pids.empty(); });
        // collect() returning true drops the pid, whether it was reaped or waitpid failed for
        // good.
        std::erase_if(s.pids, collect);
        if (s.pids.empty()) continue;
        s.wake.wait_for(lock, s.pause);
        // Pauses run 10, 20, 40 and so on up to 640 ms; the next doubling, 1280, is capped to
        // 1000.
        s.pause = std::min(s.pause * 2, kLongestPause);
      }
    }).detach();
  }
  s.wake.notify_one();
}

std::size_t Reaper::pending() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.pids.size();
}

}  // namespace morlith::proc
