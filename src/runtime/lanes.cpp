#include "runtime/lanes.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "log/setup.hpp"

namespace morlith::runtime {

Lanes::Lanes(unsigned count, std::chrono::microseconds spin) : spin_(spin) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    owned_.push_back(std::make_unique<Context>(1));
    contexts_.push_back(owned_.back().get());
    guards_.emplace_back(owned_.back()->get_executor());
  }
}

Lanes::~Lanes() {
  stop();
  drop_pending();
}

namespace {

// The work this thread's lane runs when it rests; null off the lanes.
thread_local std::vector<std::function<void()>>* rest_work = nullptr;

void run_rest_work(std::vector<std::function<void()>>& work) {
  while (!work.empty()) {
    auto due = std::exchange(work, {});
    for (auto& f : due) f();
  }
}

// Runs `io` until it is stopped. After the last ready handler the lane keeps
// looking for new work for a short while before it goes to sleep: an answer
// that comes within that time (an upstream reply on loopback, the client's
// next request) is picked up without the thread being put to sleep and woken
// again, which on a virtual machine costs tens of microseconds.
//
// The spin only runs while it pays (SpinPolicy): once a lane's work comes a
// spin's time or more apart, it goes straight to sleep after its work until
// work comes sooner again. So a lane serving a stream that
// trickles a token every few milliseconds, or an idle lane, never spins,
// and a lane under load keeps spinning between requests. A lane that does
// not spin waits for its next handler straight after the last one, without
// first looking at the sockets once more for work that is ready: the wait
// finds that too, and a token of a trickling stream costs one system call
// less.
//
// The lines the handlers log are held and written once per turn; the work
// given to at_rest() runs once every ready handler has run.
void run_lane(boost::asio::io_context& io, std::chrono::microseconds spin) {
  using Clock = std::chrono::steady_clock;
  log::HeldLines held;
  std::vector<std::function<void()>> resting;
  rest_work = &resting;
  SpinPolicy policy(spin);
  auto last_work = Clock::now();
  while (!io.stopped()) {
    if (policy.should_spin(Clock::duration::zero())) {
      const std::size_t ran = io.poll();
      run_rest_work(resting);
      if (ran > 0) {
        held.flush();
        last_work = Clock::now();
        continue;
      }
      if (policy.should_spin(Clock::now() - last_work)) {
        ::sched_yield();  // a thread waiting for this CPU goes first
        continue;
      }
    }
    io.run_one();
    if (!resting.empty()) {
      io.poll();  // the work at rest waits for the handlers left ready
      run_rest_work(resting);
    }
    held.flush();
    const auto now = Clock::now();
    policy.woke_after(now - last_work);
    last_work = now;
  }
  run_rest_work(resting);
  rest_work = nullptr;
}

}  // namespace

void at_rest(boost::asio::io_context& io, std::function<void()> f) {
  if (rest_work && io.get_executor().running_in_this_thread()) {
    rest_work->push_back(std::move(f));
  } else {
    boost::asio::post(io, std::move(f));
  }
}

void Lanes::start() {
  if (!threads_.empty()) return;
  for (auto* io : contexts_) threads_.emplace_back([io, spin = spin_] { run_lane(*io, spin); });
}

void Lanes::stop() {
  for (auto& g : guards_) g.reset();
  for (auto* io : contexts_) io->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Lanes::finish() {
  stop();
  // A handler may make another lane's handler ready (a completion posted
  // back to its lane): the rounds go on until none ran anything. The bound
  // only guards against work that keeps posting itself.
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    std::size_t ran = 0;
    for (auto& io : owned_) {
      io->restart();
      try {
        ran += io->poll();
      } catch (...) {
        ++ran;  // a handler failed: the program is ending, the rest still runs
      }
    }
    if (ran == 0) break;
  }
  drop_pending();
}

void Lanes::drop_pending() {
  // Twice over: dropping one lane's work may hand work to a lane already
  // passed (a coroutine's frame goes through its own executor).
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& io : owned_) io->drop_pending();
  }
}

}  // namespace morlith::runtime
