// Whole-gateway figures of POST /v1/responses, all in one run: the real
// `morlith` executable as a child process, a fast fake Chat Completions
// upstream in this process (the server core with canned answers), and a
// small Asio load driver keeping each connection busy with one request at
// a time.
//
//   BM_AddedLatency    a small blocking request at 1 connection, straight to
//                      the upstream and through the gateway, taking turns
//                      so that both see the same moments of the machine:
//                      p50/p99 of each and the difference (added_p50_us,
//                      added_p99_us); the gateway's CPU time per request
//                      includes its lane polling while the direct request
//                      runs
//   BM_Throughput      the same request at 64 connections: requests per
//                      second direct and through the gateway, and the ratio
//   BM_ConcurrentStreams  1000 streams of 100 upstream chunks at once: how
//                      many completed, and the gateway's peak RSS (VmHWM)
//   BM_InProcessGateway/threads  the same route table and state in this
//                      process on 1, 2 or 8 lanes: p50/p99
//                      at 1 connection and requests per second at 64, to
//                      show what the worker-thread count costs
//
// The gateway runs with its default log level (its lines go to /dev/null)
// and with the rate limiter off. Its burn-rate threshold is raised to the
// largest value: thousands of requests a second burn far more tokens a
// minute than the default threshold, so every answer would log a warning
// that no real workload sees on every request.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "handlers/responses.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/lanes.hpp"
#include "upstream/plain_client.hpp"

#include "child.hpp"
#include "load_driver.hpp"

#include <spdlog/spdlog.h>

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using morlith::bench::load;
using morlith::bench::load_pair;
using morlith::bench::LoadResult;
using morlith::bench::read_response;

constexpr int kStreamChunks = 100;

constexpr std::string_view kBlockingReply =
    R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})";

// The upstream's streamed answer: 100 content chunks, then "[DONE]".
class ChunkSource final : public morlith::http::EventSource {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (sent_ < kStreamChunks) {
      ++sent_;
      co_return std::string(R"(data: {"choices":[{"index":0,"delta":{"content":"word "}}]})") + "\n\n";
    }
    if (sent_ == kStreamChunks) {
      ++sent_;
      co_return std::string("data: [DONE]\n\n");
    }
    co_return std::nullopt;
  }

 private:
  int sent_ = 0;
};

class FastUpstream {
 public:
  FastUpstream() : lanes_(2) {
    morlith::http::Router r;
    (void)r.add(morlith::http::Method::kPost, "/v1/chat/completions",
                [](morlith::http::Request& q) -> asio::awaitable<morlith::http::Response> {
                  if (q.body.find(R"("stream":true)") != std::string::npos) {
                    co_return morlith::http::event_stream(std::make_shared<ChunkSource>());
                  }
                  co_return morlith::http::json(200, std::string(kBlockingReply));
                });
    server_ = std::make_unique<morlith::http::Server>(lanes_.at(0), lanes_.contexts(),
                                                      std::make_shared<const morlith::http::Router>(std::move(r)),
                                                      morlith::http::ServerOptions{});
    port_ = server_->listen("127.0.0.1", 0).value();
    lanes_.start();
  }
  ~FastUpstream() {
    std::promise<void> done;
    server_->shutdown(std::chrono::seconds(1), [&] { done.set_value(); });
    done.get_future().wait();
    lanes_.stop();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  morlith::runtime::Lanes lanes_;
  std::unique_ptr<morlith::http::Server> server_;
  std::uint16_t port_ = 0;
};

// The gateway's route table over a fresh state, served in this process on
// `threads` lanes, as the executable serves it.
class InProcessGateway {
 public:
  InProcessGateway(std::uint16_t upstream_port, unsigned threads) : lanes_(threads) {
    auto state = std::make_shared<morlith::AppState>();
    state->session_store = std::make_shared<morlith::SessionStore>();
    state->upstream_url = "http://127.0.0.1:" + std::to_string(upstream_port) + "/v1";
    state->request_cache = std::make_shared<morlith::RequestCache>();
    state->metrics = *morlith::Metrics::create();
    state->token_tracker = std::make_shared<morlith::TokenTracker>(32, 200000, 5.0, 120, 500000);
    state->executor = std::make_shared<const morlith::LocalExecutorConfig>();
    state->http_client = *morlith::upstream::make_client(lanes_.contexts());
    state_ = state;
    morlith::handlers::RouteHandlers h;
    h.handle_responses = morlith::handlers::responses_handler(state);
    auto router = morlith::handlers::build_router(std::move(h), std::make_shared<const std::string>());
    server_ = std::make_unique<morlith::http::Server>(
        lanes_.at(0), lanes_.contexts(), std::make_shared<const morlith::http::Router>(std::move(*router)),
        morlith::http::ServerOptions{});
    port_ = server_->listen("127.0.0.1", 0).value();
    lanes_.start();
  }
  ~InProcessGateway() {
    std::promise<void> done;
    server_->shutdown(std::chrono::seconds(1), [&] { done.set_value(); });
    done.get_future().wait();
    lanes_.stop();
    server_.reset();
    state_.reset();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  morlith::runtime::Lanes lanes_;
  std::shared_ptr<morlith::AppState> state_;
  std::unique_ptr<morlith::http::Server> server_;
  std::uint16_t port_ = 0;
};

struct Rig {
  FastUpstream upstream;
  morlith::bench::GatewayProcess gateway{upstream.port()};
};

Rig& rig() {
  static Rig r;
  return r;
}

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kDirectRequest =
    post("/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})");
const std::string kGatewayRequest = post("/v1/responses", R"({"model":"m","input":"hi","store":false})");
const std::string kStreamRequest = post("/v1/responses", R"({"model":"m","input":"stream","stream":true,"store":false})");

void BM_AddedLatency(benchmark::State& state) {
  Rig& r = rig();
  (void)load_pair(r.upstream.port(), kDirectRequest, r.gateway.port(), kGatewayRequest, 500);  // warm up
  LoadResult direct, gateway;
  double cpu = 0;
  for (auto _ : state) {
    const double before = r.gateway.cpu_seconds();
    std::tie(direct, gateway) = load_pair(r.upstream.port(), kDirectRequest, r.gateway.port(), kGatewayRequest, 10000);
    cpu = r.gateway.cpu_seconds() - before;
  }
  state.counters["gateway_cpu_us_per_request"] =
      gateway.latencies.empty() ? 0 : cpu * 1e6 / static_cast<double>(gateway.latencies.size());
  state.counters["direct_p50_us"] = direct.percentile_us(50);
  state.counters["direct_p99_us"] = direct.percentile_us(99);
  state.counters["gateway_p50_us"] = gateway.percentile_us(50);
  state.counters["gateway_p99_us"] = gateway.percentile_us(99);
  state.counters["added_p50_us"] = gateway.percentile_us(50) - direct.percentile_us(50);
  state.counters["added_p99_us"] = gateway.percentile_us(99) - direct.percentile_us(99);
  state.counters["failures"] = static_cast<double>(direct.failures + gateway.failures);
}

void BM_Throughput(benchmark::State& state) {
  Rig& r = rig();
  const auto connections = static_cast<std::size_t>(state.range(0));
  LoadResult direct, gateway;
  double cpu = 0;
  for (auto _ : state) {
    direct = load(r.upstream.port(), kDirectRequest, connections, 1000);
    const double before = r.gateway.cpu_seconds();
    gateway = load(r.gateway.port(), kGatewayRequest, connections, 1000);
    cpu = r.gateway.cpu_seconds() - before;
  }
  state.counters["gateway_cpu_us_per_request"] =
      gateway.latencies.empty() ? 0 : cpu * 1e6 / static_cast<double>(gateway.latencies.size());
  state.counters["direct_rps"] = direct.rps();
  state.counters["gateway_rps"] = gateway.rps();
  state.counters["ratio"] = direct.rps() > 0 ? gateway.rps() / direct.rps() : 0;
  state.counters["gateway_p99_us"] = gateway.percentile_us(99);
  state.counters["failures"] = static_cast<double>(direct.failures + gateway.failures);
}

asio::awaitable<void> one_stream(std::uint16_t port, std::atomic<std::size_t>& completed,
                                 std::atomic<std::size_t>& chunks) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kStreamRequest), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  std::string buf, body;
  if (!co_await read_response(socket, buf, &body)) co_return;
  std::size_t deltas = 0;
  for (std::size_t pos = 0; (pos = body.find("event: response.output_text.delta", pos)) != std::string::npos; ++pos) {
    ++deltas;
  }
  chunks += deltas;
  if (body.find("event: response.completed") != std::string::npos && deltas == kStreamChunks) ++completed;
}

void BM_ConcurrentStreams(benchmark::State& state) {
  Rig& r = rig();
  const auto streams = static_cast<std::size_t>(state.range(0));
  std::atomic<std::size_t> completed{0}, chunks{0};
  double seconds = 0;
  for (auto _ : state) {
    asio::io_context io;
    for (std::size_t i = 0; i < streams; ++i) asio::co_spawn(io, one_stream(r.gateway.port(), completed, chunks), asio::detached);
    const auto start = Clock::now();
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["streams"] = static_cast<double>(streams);
  state.counters["completed"] = static_cast<double>(completed.load());
  state.counters["delta_events"] = static_cast<double>(chunks.load());
  state.counters["seconds"] = seconds;
  state.counters["gateway_peak_rss_mb"] = r.gateway.peak_rss_kb() / 1024.0;
}

void BM_InProcessGateway(benchmark::State& state) {
  Rig& r = rig();
  spdlog::set_level(spdlog::level::off);  // the in-process gateway's lines (the child's go to /dev/null)
  InProcessGateway gateway(r.upstream.port(), static_cast<unsigned>(state.range(0)));
  (void)load(gateway.port(), kGatewayRequest, 1, 500);
  LoadResult one, many;
  for (auto _ : state) {
    one = load(gateway.port(), kGatewayRequest, 1, 5000);
    many = load(gateway.port(), kGatewayRequest, 64, 300);
  }
  state.counters["p50_us"] = one.percentile_us(50);
  state.counters["p99_us"] = one.percentile_us(99);
  state.counters["rps_64"] = many.rps();
  state.counters["failures"] = static_cast<double>(one.failures + many.failures);
}

// This machine's timings move a lot from run to run (the worker threads land
// on different virtual CPUs): the two request figures are repeated and
// reported as median, mean and spread.
BENCHMARK(BM_AddedLatency)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput)->Arg(64)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentStreams)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessGateway)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
