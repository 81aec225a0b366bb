#include "runtime/blocking_pool.hpp"

namespace morlith::runtime {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace morlith::runtime
