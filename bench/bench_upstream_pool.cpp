// The upstream client's one connection pool, measured against a local
// fixed-answer HTTP/1.1 upstream in this process that counts the
// connections it accepts:
//
//   BM_FourClientsOverAllLanes  four clients, each sending one request
//                      after the other, each request from another lane
//                      (every lane of the machine in turn): requests per
//                      second, and new_connections_after_warmup, the
//                      connections the upstream accepted after the four
//                      warm-up requests (0 when requests from any lane
//                      reuse the pool's idle connections)
//   BM_OneClientOneLane  one client always on the same lane: p50/p99 of a
//                      request and its body, and the same connection count

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lanes.hpp"
#include "upstream/plain_client.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kReply =
    R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}]})";

// Answers every request with kReply, keeping the connection; a request to
// "/warm" is answered after 20 ms, so that warm-up requests overlap.
class Upstream {
 public:
  Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Upstream() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      ++accepted_;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(tcp::socket socket) {
    std::string buf;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(kReply.size()) + "\r\n\r\n" + std::string(kReply);
    asio::steady_timer pause(socket.get_executor());
    for (;;) {
      auto [ec, head] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", kAwait);
      if (ec) co_return;
      std::size_t length = 0;
      if (const auto cl = buf.find("Content-Length: "); cl != std::string::npos && cl < head) {
        length = std::stoul(buf.substr(cl + 16));
      }
      const bool warm = buf.find(" /warm ") != std::string::npos && buf.find(" /warm ") < head;
      if (buf.size() < head + length) {
        auto [bec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                                  asio::transfer_exactly(head + length - buf.size()), kAwait);
        if (bec) co_return;
      }
      buf.erase(0, head + length);
      if (warm) {
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(kAwait);
      }
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), kAwait);
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

morlith::upstream::Request post(std::string url) {
  morlith::upstream::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
  r.body = R"({"model":"m","messages":[{"role":"user","content":"Hi"}]})";
  return r;
}

// One request and its whole body; true on a 200 with the expected body.
asio::awaitable<bool> one_request(morlith::upstream::Client& client, std::string url) {
  auto resp = co_await client.send(post(std::move(url)));
  if (!resp || resp->status != 200) co_return false;
  auto body = co_await morlith::upstream::read_all(*resp->body);
  co_return body && body->size() == kReply.size();
}

// A client: `count` requests one after the other, the k-th sent from lane
// (first + k * step) % lanes; records each request's time when `times`.
asio::awaitable<std::size_t> client_loop(morlith::runtime::Lanes& lanes, morlith::upstream::Client& client,
                                         std::string url, unsigned first, unsigned step, int count,
                                         std::vector<double>* times) {
  std::size_t failures = 0;
  for (int k = 0; k < count; ++k) {
    auto& lane = lanes.at((first + static_cast<unsigned>(k) * step) % lanes.size());
    const auto start = Clock::now();
    const bool ok = co_await asio::co_spawn(lane, one_request(client, url), asio::use_awaitable);
    if (times) times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) ++failures;
  }
  co_return failures;
}

// Runs `clients` client loops at once, each started on a lane of its own;
// returns the failures.
std::size_t run_clients(morlith::runtime::Lanes& lanes, morlith::upstream::Client& client, const std::string& url,
                        unsigned clients, unsigned step, int count, std::vector<double>* times = nullptr) {
  std::vector<std::future<std::size_t>> done;
  for (unsigned c = 0; c < clients; ++c) {
    const unsigned first = c * lanes.size() / clients;
    done.push_back(asio::co_spawn(lanes.at(first), client_loop(lanes, client, url, first, step, count, times),
                                  asio::use_future));
  }
  std::size_t failures = 0;
  for (auto& f : done) failures += f.get();
  return failures;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1))];
}

unsigned lane_count() { return std::max(4u, std::thread::hardware_concurrency()); }

void BM_FourClientsOverAllLanes(benchmark::State& state) {
  constexpr unsigned kClients = 4;
  constexpr int kPerClient = 2000;
  Upstream up;
  morlith::runtime::Lanes lanes(lane_count());
  auto client = morlith::upstream::make_client(lanes.contexts()).value();
  lanes.start();
  // Warm-up: four overlapping requests open the four connections.
  std::size_t failures = run_clients(lanes, *client, up.url("/warm"), kClients, 1, 1);
  const std::size_t warm = up.accepted();
  std::size_t requests = 0;
  for (auto _ : state) {
    failures += run_clients(lanes, *client, up.url("/v1/chat/completions"), kClients, 3, kPerClient);
    requests += kClients * kPerClient;
  }
  state.counters["lanes"] = lanes.size();
  state.counters["warmup_connections"] = static_cast<double>(warm);
  state.counters["new_connections_after_warmup"] = static_cast<double>(up.accepted() - warm);
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);
  client.reset();
  lanes.stop();
}
BENCHMARK(BM_FourClientsOverAllLanes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OneClientOneLane(benchmark::State& state) {
  constexpr int kRequests = 5000;
  Upstream up;
  morlith::runtime::Lanes lanes(lane_count());
  auto client = morlith::upstream::make_client(lanes.contexts()).value();
  lanes.start();
  const std::string url = up.url("/v1/chat/completions");
  std::size_t failures = run_clients(lanes, *client, url, 1, 0, 100);
  const std::size_t warm = up.accepted();
  std::vector<double> times;
  times.reserve(kRequests * 3);
  for (auto _ : state) failures += run_clients(lanes, *client, url, 1, 0, kRequests, &times);
  state.counters["p50_us"] = percentile(times, 50);
  state.counters["p99_us"] = percentile(times, 99);
  state.counters["new_connections_after_warmup"] = static_cast<double>(up.accepted() - warm);
  state.counters["failures"] = static_cast<double>(failures);
  client.reset();
  lanes.stop();
}
BENCHMARK(BM_OneClientOneLane)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
