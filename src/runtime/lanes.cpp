#include "runtime/lanes.hpp"

#include <algorithm>

namespace morlith::runtime {

Lanes::Lanes(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    owned_.push_back(std::make_unique<boost::asio::io_context>(1));
    contexts_.push_back(owned_.back().get());
    guards_.emplace_back(owned_.back()->get_executor());
  }
}

Lanes::~Lanes() { stop(); }

void Lanes::start() {
  if (!threads_.empty()) return;
  for (auto* io : contexts_) threads_.emplace_back([io] { io->run(); });
}

void Lanes::stop() {
  for (auto& g : guards_) g.reset();
  for (auto* io : contexts_) io->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

boost::asio::io_context* lane_of(std::span<boost::asio::io_context* const> lanes) noexcept {
  for (auto* io : lanes) {
    if (io->get_executor().running_in_this_thread()) return io;
  }
  return nullptr;
}

}  // namespace morlith::runtime
