/*
 * Runs a test HTTP server on two lanes, listening on a free loopback port, and stops it through
 * shared state in Impl: shutdown() starts the drain only once, the server's completion callback
 * sets `stopped` under the mutex, and wait_stopped() waits for that flag.
 */
#include "support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "runtime/lanes.hpp"

namespace morlith::testing {

struct TestServer::Impl {
  runtime::Lanes lanes{2};
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool shutdown_started = false;
};

TestServer::TestServer(http::Router router, http::ServerOptions options) : impl_(std::make_unique<Impl>()) {
  server_ = std::make_unique<http::Server>(impl_->lanes.at(0), impl_->lanes.contexts(),
                                           std::make_shared<const http::Router>(std::move(router)), options);
  // Port 0 lets the system pick a free port; a failed listen records a test failure and leaves
  // port_ at 0 instead of throwing.
  auto port = server_->listen("127.0.0.1", 0);
  if (!port) {
    ADD_FAILURE() << "listen failed: " << port.error().message();
  } else {
    port_ = *port;
  }
  impl_->lanes.start();
}

// The accept loop's lane; connections are served on both lanes in turn.
boost::asio::io_context& TestServer::io() { return impl_->lanes.at(0); }

void TestServer::shutdown(std::chrono::milliseconds drain) {
  {
    std::lock_guard lock(impl_->mu);
    // Only the first call starts the drain, so an explicit shutdown() followed by the destructor's
    // does not stop the server twice.
    if (impl_->shutdown_started) return;
    impl_->shutdown_started = true;
  }
  server_->shutdown(drain, [this] {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    impl_->cv.notify_all();
  });
}

bool TestServer::wait_stopped() {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->stopped; });
}

TestServer::~TestServer() {
  shutdown(std::chrono::seconds(1));
  wait_stopped();
  impl_->lanes.stop();
  server_.reset();
}

}  // namespace morlith::testing
