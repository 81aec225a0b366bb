// File: runtime/lanes.hpp
//
// The worker threads: one io_context per thread ("lane"). A connection is
// handed to one lane when it is accepted and everything it does afterwards
// (its requests, their upstream transfers, their timers) runs on that one
// thread, so a request never waits for another thread to wake up and no
// strand is needed to keep a connection's work in order. Work that belongs
// to no connection (the accept loop, signals) runs on lane 0.
//
// Example:
//   runtime::Lanes lanes(std::thread::hardware_concurrency());
//   http::Server server(lanes.at(0), lanes.contexts(), router, options);
//   lanes.start();
//   ... wait for the stop ...
//   lanes.finish();  // stopped, their handlers run out, nothing left pending
//   ... destroy what the handlers used (the app state) ...
//   // the Lanes go last
//
// Each lane's io_context is told it runs on one thread; posting to it from
// any thread is safe. A lane keeps running while it has no work until
// stop() is called. After its last ready handler a lane keeps looking for
// new work for a short spin (yielding the CPU to any thread that wants it)
// before it sleeps, so that an answer arriving a few tens of microseconds
// later does not pay for putting the thread to sleep and waking it. The
// spin stops once it no longer pays (SpinPolicy): an idle lane, or one whose
// work comes milliseconds apart, sleeps as soon as its work is done.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace morlith::runtime {

// SpinPolicy
//
// Decides whether a lane with nothing ready keeps looking for work. It
// spins for at most `spin` after its last work, and only while spinning
// pays: when the lane had to sleep and its next work came a spin's time or
// more after the previous one, spinning would not have caught it, and the
// lane goes straight to sleep after its work from then on. Work that keeps
// coming sooner than that after the lane waited for it (kSoonInARow times
// in a row) turns spinning on again; a single quick one does not, as it may
// be a handler that the last one left ready rather than new work.
//
// Example:
//   SpinPolicy p(200us);
//   p.should_spin(50us);    // true: spinning pays until shown otherwise
//   p.should_spin(250us);   // false: the spin ran out, the lane sleeps
//   p.woke_after(20ms);     // new work 20 ms after the last
//   p.should_spin(0us);     // false
//   p.woke_after(30us);     // work came soon after the last...
//   p.should_spin(0us);     // false: ...once so far
//   p.woke_after(30us); p.woke_after(30us); p.woke_after(30us);
//   p.should_spin(0us);     // true
class SpinPolicy {
 public:
  static constexpr int kSoonInARow = 4;

  explicit SpinPolicy(std::chrono::microseconds spin) : spin_(spin) {}

  // `idle_for`: time since the lane's last work.
  [[nodiscard]] bool should_spin(std::chrono::steady_clock::duration idle_for) const {
    return pays_ && idle_for < spin_;
  }

  // The lane waited for work, and its new work came `gap` after its
  // previous work.
  void woke_after(std::chrono::steady_clock::duration gap) {
    soon_ = gap < spin_ ? std::min(soon_ + 1, kSoonInARow) : 0;
    pays_ = soon_ >= kSoonInARow;
  }

 private:
  std::chrono::microseconds spin_;
  int soon_ = 0;  // wakes in a row that came within a spin's time
  bool pays_ = true;
};

class Lanes {
 public:
  // Builds `count` lanes (at least one); no thread runs before start().
  // After its last ready handler a lane keeps looking for work for `spin`
  // before it sleeps (see run_lane() in lanes.cpp).
  explicit Lanes(unsigned count, std::chrono::microseconds spin = kDefaultSpin);

  static constexpr std::chrono::microseconds kDefaultSpin{200};
  // Stops and joins, then drops what is left pending on every lane (see
  // finish(); nothing is run) before any lane's io_context is destroyed:
  // a coroutine dropped on one lane may hold a strand, a timer or a socket
  // of another. Each lane, as its work is dropped, waits for the results
  // the blocking pool is still handing back to it
  // (runtime/blocking_pool.hpp).
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  [[nodiscard]] unsigned size() const noexcept { return static_cast<unsigned>(contexts_.size()); }
  [[nodiscard]] boost::asio::io_context& at(unsigned i) noexcept { return *contexts_[i]; }
  // Every lane's io_context, in lane order; valid as long as the lanes.
  [[nodiscard]] std::span<boost::asio::io_context* const> contexts() const noexcept { return contexts_; }

  // start()
  //
  // Runs each lane on a thread of its own. Once only.
  void start();

  // stop()
  //
  // Stops every lane (handlers still queued are not run) and joins the
  // threads. Safe to call twice; never from a lane's own thread.
  void stop();

  // finish()
  //
  // For the end of the program, while everything the lanes' work uses
  // still exists: stop(), then runs on the calling thread every handler
  // that any lane has ready, round after round until none has (work that
  // was stopped, or one lane's completion of another's, ends as it would
  // have on the lane), then drops what is left pending on every lane (its
  // waits, and the coroutines waiting there). Nothing runs on the lanes
  // afterwards; their io_contexts stay until the Lanes go, so whatever the
  // dropped work held may still let go of the lanes' timers and sockets.
  // Never from a lane's own thread.
  void finish();

 private:
  // A lane's io_context, whose pending work can be dropped before it is
  // destroyed.
  class Context final : public boost::asio::io_context {
   public:
    using io_context::io_context;
    // Shuts its services down: every handler and wait still pending is
    // destroyed. Done again by the destructor, for what came meanwhile.
    void drop_pending() { shutdown(); }
  };

  void drop_pending();

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> owned_;
  std::vector<boost::asio::io_context*> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::chrono::microseconds spin_;
};

// at_rest()
//
// Runs `f` on this thread once its lane has run every handler that is
// ready, before the lane spins or sleeps: for work that should wait until
// the handlers already due have had their turn (a lane stopping runs what
// is left). On a thread that is not a lane's (a test's own io_context), `f`
// is posted to `io`, behind the handlers queued there.
void at_rest(boost::asio::io_context& io, std::function<void()> f);

}  // namespace morlith::runtime
