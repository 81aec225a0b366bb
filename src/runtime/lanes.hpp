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
//   lanes.stop();   // also done by the destructor
//
// Each lane's io_context is told it runs on one thread; posting to it from
// any thread is safe. A lane keeps running while it has no work until
// stop() is called. After its last ready handler a lane keeps looking for
// new work for a short spin (yielding the CPU to any thread that wants it)
// before it sleeps, so that an answer arriving a few tens of microseconds
// later does not pay for putting the thread to sleep and waking it.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace morlith::runtime {

class Lanes {
 public:
  // Builds `count` lanes (at least one); no thread runs before start().
  // After its last ready handler a lane keeps looking for work for `spin`
  // before it sleeps (see run_lane() in lanes.cpp).
  explicit Lanes(unsigned count, std::chrono::microseconds spin = kDefaultSpin);

  static constexpr std::chrono::microseconds kDefaultSpin{200};
  // Stops and joins.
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
  // Stops every lane (handlers still queued are dropped) and joins the
  // threads. Safe to call twice; never from a lane's own thread.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> owned_;
  std::vector<boost::asio::io_context*> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::chrono::microseconds spin_;
};

}  // namespace morlith::runtime
