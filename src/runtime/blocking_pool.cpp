#include "runtime/blocking_pool.hpp"

#include <chrono>
#include <thread>

namespace morlith::runtime {

namespace detail {

void HandBacks::shutdown() {
  // Nearly always over at once; a pool's thread between unlocking the queue
  // and waking the lane takes microseconds, work still running may take
  // longer.
  for (int round = 0; pending_.load(std::memory_order_acquire) != 0; ++round) {
    if (round < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace detail

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace morlith::runtime
