// File: support/client_runner.hpp
//
// One lane (runtime/lanes.hpp) with the real upstream client on it, as the
// gateway runs a request, for tests that drive handlers and runners
// directly; run() takes one coroutine to its end on the lane.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/lanes.hpp"
#include "upstream/curl_client.hpp"

namespace morlith::testing {

class ClientRunner {
 public:
  ClientRunner() {
    auto c = upstream::make_curl_client(lanes_.contexts(), {});
    EXPECT_TRUE(c.has_value());
    if (c) client_ = *c;
    lanes_.start();
  }
  ~ClientRunner() {
    client_.reset();
    lanes_.stop();
  }
  ClientRunner(const ClientRunner&) = delete;
  ClientRunner& operator=(const ClientRunner&) = delete;

  [[nodiscard]] upstream::ClientPtr client() const { return client_; }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(lanes_.at(0), std::move(a), boost::asio::use_future).get();
  }

 private:
  runtime::Lanes lanes_{1};
  upstream::ClientPtr client_;
};

}  // namespace morlith::testing
