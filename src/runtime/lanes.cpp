#include "runtime/lanes.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "log/setup.hpp"

namespace morlith::runtime {

Lanes::Lanes(unsigned count, std::chrono::microseconds spin) : spin_(spin) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    owned_.push_back(std::make_unique<boost::asio::io_context>(1));
    contexts_.push_back(owned_.back().get());
    guards_.emplace_back(owned_.back()->get_executor());
  }
}

Lanes::~Lanes() { stop(); }

namespace {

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
// and a lane under load keeps spinning between requests.
//
// The lines the handlers log are held and written once per turn.
void run_lane(boost::asio::io_context& io, std::chrono::microseconds spin) {
  using Clock = std::chrono::steady_clock;
  log::HeldLines held;
  SpinPolicy policy(spin);
  auto last_work = Clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      held.flush();
      last_work = Clock::now();
      // poll() returns once its last look at the sockets found nothing
      // new; a lane that does not spin goes to sleep without looking again.
      if (policy.should_spin(Clock::duration::zero())) continue;
    } else if (policy.should_spin(Clock::now() - last_work)) {
      ::sched_yield();  // a thread waiting for this CPU goes first
      continue;
    }
    io.run_one();
    held.flush();
    const auto now = Clock::now();
    policy.woke_after(now - last_work);
    last_work = now;
  }
}

}  // namespace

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

}  // namespace morlith::runtime
