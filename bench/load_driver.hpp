// File: bench/load_driver.hpp
//
// A small HTTP/1.1 load driver for the benchmarks: keep-alive connections on
// loopback, each sending one request at a time and timing each answer.
//
// Example:
//   LoadResult r = load(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 64, 1000);
//   state.counters["p99_us"] = r.percentile_us(99);
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace morlith::bench {

// Reads one response (Content-Length or chunked) from `socket`; false on
// any error or a status other than 200. `body` receives the de-framed bytes
// only as far as the checks need them.
inline boost::asio::awaitable<bool> read_response(boost::asio::ip::tcp::socket& socket, std::string& buf,
                                                  std::string* body) {
  namespace asio = boost::asio;
  auto [ec, head] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  const bool ok = buf.starts_with("HTTP/1.1 200");
  const std::string header = buf.substr(0, head);
  buf.erase(0, head);
  if (const auto cl = header.find("Content-Length: "); cl != std::string::npos) {
    const std::size_t length = std::stoul(header.substr(cl + 16));
    if (buf.size() < length) {
      auto [bec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                                asio::transfer_exactly(length - buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (bec) co_return false;
    }
    if (body) *body = buf.substr(0, length);
    buf.erase(0, length);
    co_return ok;
  }
  // Chunked: up to the last chunk.
  for (;;) {
    const auto end = buf.find("\r\n0\r\n\r\n");
    if (end != std::string::npos) {
      if (body) *body = buf.substr(0, end);
      buf.erase(0, end + 7);
      co_return ok;
    }
    auto [rec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buf), asio::transfer_at_least(1),
                                              asio::as_tuple(asio::use_awaitable));
    if (rec) co_return false;
  }
}

// One keep-alive connection sending `request` `count` times, one after
// another, recording each latency in nanoseconds. A failure counts the
// requests it leaves unsent.
inline boost::asio::awaitable<void> drive(std::uint16_t port, const std::string& request, std::size_t count,
                                          std::vector<std::int64_t>& latencies,
                                          std::atomic<std::size_t>& failures) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) {
    failures += count;
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  std::string buf;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec || !co_await read_response(socket, buf, nullptr)) {
      failures += count - i;
      co_return;
    }
    latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
}

struct LoadResult {
  std::vector<std::int64_t> latencies;  // sorted, ns
  double seconds = 0;
  std::size_t failures = 0;

  [[nodiscard]] double percentile_us(int p) const {
    if (latencies.empty()) return 0;
    return static_cast<double>(latencies[latencies.size() * p / 100]) / 1000.0;
  }
  [[nodiscard]] double rps() const { return seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0; }
};

// `connections` connections at once, `per_connection` requests each, driven
// from one thread at 1 connection and two otherwise.
inline LoadResult load(std::uint16_t port, const std::string& request, std::size_t connections,
                       std::size_t per_connection) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  std::vector<std::vector<std::int64_t>> lat(connections);
  std::atomic<std::size_t> failures{0};
  for (std::size_t c = 0; c < connections; ++c) {
    lat[c].reserve(per_connection);
    asio::co_spawn(io, drive(port, request, per_connection, lat[c], failures), asio::detached);
  }
  const unsigned threads_n = connections == 1 ? 1 : 2;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < threads_n; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  LoadResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& l : lat) r.latencies.insert(r.latencies.end(), l.begin(), l.end());
  std::sort(r.latencies.begin(), r.latencies.end());
  r.failures = failures.load();
  return r;
}

}  // namespace morlith::bench
