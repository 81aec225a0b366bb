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
#include <utility>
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

// A connection to 127.0.0.1:`port` with Nagle off, or an error.
inline boost::asio::awaitable<boost::system::error_code> connect_loopback(boost::asio::ip::tcp::socket& socket,
                                                                          std::uint16_t port) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

// Sends `request` and reads its response; the time taken in nanoseconds, or
// -1 on any failure (see read_response()).
inline boost::asio::awaitable<std::int64_t> timed_exchange(boost::asio::ip::tcp::socket& socket,
                                                           const std::string& request, std::string& buf) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (ec || !co_await read_response(socket, buf, nullptr)) co_return -1;
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// One keep-alive connection sending `request` `count` times, one after
// another, recording each latency in nanoseconds. A failure counts the
// requests it leaves unsent.
inline boost::asio::awaitable<void> drive(std::uint16_t port, const std::string& request, std::size_t count,
                                          std::vector<std::int64_t>& latencies,
                                          std::atomic<std::size_t>& failures) {
  boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  if (co_await connect_loopback(socket, port)) {
    failures += count;
    co_return;
  }
  std::string buf;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t ns = co_await timed_exchange(socket, request, buf);
    if (ns < 0) {
      failures += count - i;
      co_return;
    }
    latencies.push_back(ns);
  }
}

// One keep-alive connection to each of two servers, taking turns: request
// i goes to the first, then to the second. Both sets of latencies then see
// the same moments of a noisy machine.
inline boost::asio::awaitable<void> drive_pair(std::uint16_t port_a, const std::string& request_a,
                                               std::uint16_t port_b, const std::string& request_b,
                                               std::size_t count, std::vector<std::int64_t>& latencies_a,
                                               std::vector<std::int64_t>& latencies_b,
                                               std::atomic<std::size_t>& failures) {
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::socket a(ex), b(ex);
  if (co_await connect_loopback(a, port_a) || co_await connect_loopback(b, port_b)) {
    failures += 2 * count;
    co_return;
  }
  std::string buf_a, buf_b;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t ns_a = co_await timed_exchange(a, request_a, buf_a);
    const std::int64_t ns_b = ns_a < 0 ? -1 : co_await timed_exchange(b, request_b, buf_b);
    if (ns_b < 0) {
      failures += 2 * (count - i);
      co_return;
    }
    latencies_a.push_back(ns_a);
    latencies_b.push_back(ns_b);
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

// `count` requests to each of two servers over one connection each, taking
// turns (see drive_pair()); one result per server.
inline std::pair<LoadResult, LoadResult> load_pair(std::uint16_t port_a, const std::string& request_a,
                                                   std::uint16_t port_b, const std::string& request_b,
                                                   std::size_t count) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::io_context io(1);
  std::pair<LoadResult, LoadResult> r;
  std::atomic<std::size_t> failures{0};
  r.first.latencies.reserve(count);
  r.second.latencies.reserve(count);
  asio::co_spawn(io,
                 drive_pair(port_a, request_a, port_b, request_b, count, r.first.latencies, r.second.latencies,
                            failures),
                 asio::detached);
  const auto start = Clock::now();
  io.run();
  r.first.seconds = r.second.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (LoadResult* one : {&r.first, &r.second}) {
    std::sort(one->latencies.begin(), one->latencies.end());
    one->failures = failures.load() / 2;
  }
  return r;
}

}  // namespace morlith::bench
