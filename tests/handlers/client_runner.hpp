// File: handlers/client_runner.hpp
//
// An io_context with two threads and the real upstream client on it, for
// tests that drive handlers directly; run() takes one coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "upstream/curl_client.hpp"

namespace morlith::testing {

class ClientRunner {
 public:
  ClientRunner() : work_(io_.get_executor()) {
    auto c = upstream::make_curl_client(io_, {});
    EXPECT_TRUE(c.has_value());
    if (c) client_ = *c;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ClientRunner() {
    client_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  ClientRunner(const ClientRunner&) = delete;
  ClientRunner& operator=(const ClientRunner&) = delete;

  [[nodiscard]] upstream::ClientPtr client() const { return client_; }
  [[nodiscard]] boost::asio::io_context& io() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  upstream::ClientPtr client_;
};

}  // namespace morlith::testing
