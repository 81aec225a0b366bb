// Requests per second and latency of GET /health over loopback with
// keep-alive, at 1 and 64 concurrent connections. The server runs in this
// process on one lane per core, as the gateway does,
// behind the same guards (local client, client key); the load driver is a
// small Asio client on two threads of its own that keeps every connection
// busy with one request at a time.
//
// Counters: items_per_second is requests per second; p50_us / p99_us are the
// latency percentiles of single requests in microseconds.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client_auth.hpp"
#include "http/local_only.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/lanes.hpp"

#include "load_driver.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The gateway's server on its own threads, for the whole process.
class BenchServer {
 public:
  BenchServer() : lanes_(std::max(1u, std::thread::hardware_concurrency())) {
    morlith::http::Router r;
    (void)r.add(morlith::http::Method::kGet, "/health",
                [](morlith::http::Request&) -> asio::awaitable<morlith::http::Response> {
                  co_return morlith::http::json(200, R"({"status":"ok","uptime_secs":12,"version":"1.0.0"})");
                });
    r.add_guard(morlith::http::local_only_guard());
    r.add_guard(morlith::http::client_auth_guard(std::make_shared<const std::string>("sk-bench")));
    server_ = std::make_unique<morlith::http::Server>(lanes_.at(0), lanes_.contexts(),
                                                      std::make_shared<const morlith::http::Router>(std::move(r)),
                                                      morlith::http::ServerOptions{});
    port_ = server_->listen("127.0.0.1", 0).value();
    lanes_.start();
  }
  ~BenchServer() {
    std::promise<void> done;
    server_->shutdown(std::chrono::seconds(1), [&] { done.set_value(); });
    done.get_future().wait();
    lanes_.stop();
  }
  std::uint16_t port() const { return port_; }

 private:
  morlith::runtime::Lanes lanes_;
  std::unique_ptr<morlith::http::Server> server_;
  std::uint16_t port_ = 0;
};

BenchServer& server() {
  static BenchServer s;
  return s;
}

void BM_HealthKeepAlive(benchmark::State& state) {
  static const std::string kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto connections = static_cast<std::size_t>(state.range(0));
  const std::size_t per_connection = connections == 1 ? 20000 : 1000;
  const std::uint16_t port = server().port();
  std::vector<std::int64_t> all;
  std::size_t failures = 0;
  for (auto _ : state) {
    const morlith::bench::LoadResult r = morlith::bench::load(port, kRequest, connections, per_connection);
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    failures += r.failures;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  }
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_HealthKeepAlive)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
