#include "support/test_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morlith::testing {

struct TestServer::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      io.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool shutdown_started = false;
};

TestServer::TestServer(http::Router router, http::ServerOptions options) : impl_(std::make_unique<Impl>()) {
  server_ = std::make_unique<http::Server>(impl_->io, std::make_shared<const http::Router>(std::move(router)),
                                           options);
  auto port = server_->listen("127.0.0.1", 0);
  if (!port) {
    ADD_FAILURE() << "listen failed: " << port.error().message();
  } else {
    port_ = *port;
  }
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

boost::asio::io_context& TestServer::io() { return impl_->io; }

void TestServer::shutdown(std::chrono::milliseconds drain) {
  {
    std::lock_guard lock(impl_->mu);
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
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  server_.reset();
}

}  // namespace morlith::testing
