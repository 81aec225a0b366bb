// Memory and idle-CPU figures of the real `morlith` executable, run as a
// child process against a fake Chat Completions upstream that runs as a
// second child process (this executable started with --fake-upstream), so
// that neither process needs a file descriptor for both ends of a stream.
//
//   BM_ConcurrentStreams10k  10,000 streamed POST /v1/responses at once; each
//                      upstream answer sends a few chunks spread over about
//                      two seconds, so all of them are open together: how
//                      many completed, and the gateway's peak RSS (VmHWM)
//   BM_StoredRequest   one, then two more requests with a 50 MB input text
//                      and store: true: how much the gateway's resident set
//                      (VmRSS) grows for the first and for each further one
//   BM_LargeExpansion  one small request (about 100 KB) whose prompt
//                      variables expand to 30 MB of instructions: the
//                      gateway's resident set before, at its peak, just
//                      after the answer and 5 s later (free memory goes
//                      back to the system, not kept at the peak)
//   BM_TrickleStream   one streamed answer of a token every 20 ms for 60 s:
//                      the gateway's CPU time over the stream, in percent of
//                      one core, beside nginx's as a reverse proxy relaying
//                      the same upstream stream at the same time (when nginx
//                      is installed)
//   BM_IdleCpu         the gateway with nothing to do for 10 s: its CPU
//                      time, in percent of one core
//
// The fake upstream picks its answer by the request's model: "gate-N" holds
// the stream (after its header) until N such streams are open, or 60 s have
// passed, then sends four chunks 500 ms apart; "trickle" sends 3,000 chunks
// 20 ms apart; a request without "stream":true gets a short blocking answer
// at once. The driver opens the connections in batches, so that the
// gateway's listen queue does not overflow and connections wait for SYN
// retries.
//
// Both processes need more file descriptors than the usual soft limit of
// 1024: this process raises its soft limit to the hard limit before
// anything else, and the children inherit it. 10,000 streams take 10,000
// client and 10,000 upstream sockets in the gateway, so a hard limit of
// about 20,100 or more is needed for all of them to complete.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.hpp"
#include "load_driver.hpp"
#include "nginx.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using morlith::bench::read_response;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// ---- The fake upstream (runs in its own process) ----

constexpr std::string_view kBlockingReply =
    R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})";
constexpr std::string_view kDeltaEvent = R"(data: {"choices":[{"index":0,"delta":{"content":"word "}}]})"
                                         "\n\n";
constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

constexpr int kSlowChunks = 4;
constexpr auto kSlowInterval = std::chrono::milliseconds(500);
constexpr int kTrickleChunks = 3000;
constexpr auto kTrickleInterval = std::chrono::milliseconds(20);

std::string chunk(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size, static_cast<std::size_t>(n)) + std::string(data) + "\r\n";
}

// The value of header `name` (lower case) in `head`, or empty.
std::string header_value(std::string_view head, std::string_view name) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return {};
  const auto start = lower.find_first_not_of(' ', at + 3 + name.size());
  const auto end = lower.find("\r\n", start);
  return lower.substr(start, end - start);
}

// The number of gated streams open in the fake upstream.
std::atomic<std::size_t> gated_streams{0};

// Waits until `target` gated streams are open, or a minute has passed.
asio::awaitable<void> pass_gate(asio::steady_timer& timer, std::size_t target) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (gated_streams.load() < target && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(kAwait);
  }
}

asio::awaitable<void> serve_upstream(tcp::socket socket) {
  std::string buf;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    auto [ec, head_size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", kAwait);
    if (ec) co_return;
    const std::string head = buf.substr(0, head_size);
    buf.erase(0, head_size);
    if (header_value(head, "expect") == "100-continue") {
      auto [cec, cn] = co_await asio::async_write(socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kAwait);
      if (cec) co_return;
    }
    const std::string length_text = header_value(head, "content-length");
    const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    if (buf.size() < length) {
      auto [rec, rn] = co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                                 asio::transfer_exactly(length - buf.size()), kAwait);
      if (rec) co_return;
    }
    const std::string_view body(buf.data(), length);
    const bool stream = body.find(R"("stream":true)") != std::string_view::npos;
    const bool trickle = body.find(R"("model":"trickle")") != std::string_view::npos;
    std::size_t gate = 0;
    constexpr std::string_view kGateModel = R"("model":"gate-)";
    if (const auto at = body.find(kGateModel); at != std::string_view::npos) {
      gate = std::strtoul(body.data() + at + kGateModel.size(), nullptr, 10);
    }
    buf.erase(0, length);
    if (!stream) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(kBlockingReply.size()) + "\r\n\r\n" + std::string(kBlockingReply);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), kAwait);
      if (wec) co_return;
      continue;
    }
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(start), kAwait);
    if (hec) co_return;
    // Counts this stream as open while it runs, whichever way it ends.
    struct GateCount {
      bool counted;
      explicit GateCount(bool c) : counted(c) {
        if (counted) ++gated_streams;
      }
      ~GateCount() {
        if (counted) --gated_streams;
      }
    } gate_count(gate > 0);
    if (gate > 0) co_await pass_gate(timer, gate);
    const int chunks = trickle ? kTrickleChunks : kSlowChunks;
    const auto interval = trickle ? kTrickleInterval : kSlowInterval;
    const std::string delta = chunk(kDeltaEvent);
    auto next = Clock::now();
    for (int i = 0; i < chunks; ++i) {
      next += interval;
      timer.expires_at(next);
      co_await timer.async_wait(kAwait);
      auto [dec, dn] = co_await asio::async_write(socket, asio::buffer(delta), kAwait);
      if (dec) co_return;
    }
    const std::string end = chunk(kDoneEvent) + "0\r\n\r\n";
    auto [eec, en] = co_await asio::async_write(socket, asio::buffer(end), kAwait);
    if (eec) co_return;
  }
}

asio::awaitable<void> accept_upstream(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // out of descriptors for a moment: the client retries
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve_upstream(std::move(socket)), asio::detached);
  }
}

// Serves on 127.0.0.1:`port` until SIGTERM.
int run_fake_upstream(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_upstream(acceptor), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

// This executable again, serving as the fake upstream on a free port.
class FakeUpstreamProcess {
 public:
  FakeUpstreamProcess() {
    port_ = morlith::bench::free_port();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    pid_ = morlith::bench::spawn({self, "--fake-upstream", std::to_string(port_)}, {}, "/dev/null", {});
    morlith::bench::wait_accepting(pid_, port_, std::chrono::seconds(10));
  }
  ~FakeUpstreamProcess() { morlith::bench::stop_child(pid_, SIGTERM); }
  FakeUpstreamProcess(const FakeUpstreamProcess&) = delete;
  FakeUpstreamProcess& operator=(const FakeUpstreamProcess&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// ---- The client side ----

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string_view::npos; pos += what.size()) ++n;
  return n;
}

// Sends `request` on a new connection and reads the answer's body into
// `body`; false when the exchange fails.
asio::awaitable<bool> fetch(std::uint16_t port, const std::string& request, std::string& body) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (co_await morlith::bench::connect_loopback(socket, port)) co_return false;
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kAwait);
  if (wec) co_return false;
  std::string buf;
  co_return co_await read_response(socket, buf, &body);
}

// Whether `body` is a complete Responses stream of `deltas` text deltas.
bool completed_stream(std::string_view body, std::size_t deltas) {
  return body.find("event: response.completed") != std::string_view::npos &&
         count_of(body, "event: response.output_text.delta") == deltas;
}

// One streamed request on a new connection; counts it as completed when
// the answer ends with response.completed after `deltas` text deltas.
asio::awaitable<void> one_stream(std::uint16_t port, const std::string& request, std::size_t deltas,
                                 std::atomic<std::size_t>& completed) {
  std::string body;
  const bool answered = co_await fetch(port, request, body);
  if (answered && completed_stream(body, deltas)) ++completed;
}

// Starts `count` streams, `kBatch` every 50 ms.
asio::awaitable<void> start_streams(std::uint16_t port, const std::string& request, std::size_t deltas,
                                    std::size_t count, std::atomic<std::size_t>& completed) {
  constexpr std::size_t kBatch = 250;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && i % kBatch == 0) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
    }
    asio::co_spawn(ex, one_stream(port, request, deltas, completed), asio::detached);
  }
}

// `count` streams, started in batches and run from two threads; returns how
// many completed.
std::size_t run_streams(std::uint16_t port, const std::string& request, std::size_t deltas, std::size_t count) {
  asio::io_context io;
  std::atomic<std::size_t> completed{0};
  asio::co_spawn(io, start_streams(port, request, deltas, count, completed), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return completed.load();
}

constexpr double kMiB = 1024.0;

// The largest number of open file descriptors of process `pid` seen while
// it runs, sampled every 50 ms from another thread.
class FdSampler {
 public:
  explicit FdSampler(pid_t pid)
      : dir_("/proc/" + std::to_string(pid) + "/fd"), thread_([this] {
          while (!stop_) {
            std::error_code ec;
            std::size_t n = 0;
            for (auto it = std::filesystem::directory_iterator(dir_, ec); !ec && it != std::filesystem::end(it);
                 it.increment(ec)) {
              ++n;
            }
            if (n > peak_) peak_ = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~FdSampler() {
    stop_ = true;
    thread_.join();
  }
  FdSampler(const FdSampler&) = delete;
  FdSampler& operator=(const FdSampler&) = delete;
  [[nodiscard]] std::size_t peak() const { return peak_; }

 private:
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

void BM_ConcurrentStreams10k(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  FakeUpstreamProcess upstream;
  morlith::bench::GatewayProcess gateway(upstream.port());
  const auto stream_request = [](std::size_t gate) {
    return post("/v1/responses", R"({"model":"gate-)" + std::to_string(gate) +
                                     R"(","input":"hi","stream":true,"store":false})");
  };
  (void)run_streams(gateway.port(), stream_request(1), kSlowChunks, 1);  // warm up
  const double start_rss = gateway.status_kb("VmRSS");
  std::size_t completed = 0, peak_fds = 0;
  double seconds = 0;
  for (auto _ : state) {
    FdSampler fds(gateway.pid());
    const auto start = Clock::now();
    completed = run_streams(gateway.port(), stream_request(streams), kSlowChunks, streams);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak_fds = fds.peak();
  }
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  state.counters["streams"] = static_cast<double>(streams);
  state.counters["completed"] = static_cast<double>(completed);
  state.counters["seconds"] = seconds;
  state.counters["start_rss_MB"] = start_rss / kMiB;
  state.counters["peak_rss_MB"] = gateway.peak_rss_kb() / kMiB;
  state.counters["peak_open_fds"] = static_cast<double>(peak_fds);
  state.counters["fd_limit"] = static_cast<double>(fds.rlim_cur);
}

// One request whose input is `megabytes` MB of text beginning with `tag`
// (so that no two requests are alike), stored.
std::string stored_request(std::size_t megabytes, int tag) {
  std::string input = "request " + std::to_string(tag) + " ";
  const std::string_view words = "lorem ipsum dolor sit amet ";
  input.reserve(megabytes * 1048576 + words.size());
  while (input.size() < megabytes * 1048576) input += words;
  return post("/v1/responses", R"({"model":"m","store":true,"input":")" + input + R"("})");
}

void BM_StoredRequest(benchmark::State& state) {
  FakeUpstreamProcess upstream;
  morlith::bench::GatewayProcess gateway(upstream.port());
  const std::size_t megabytes = 50;
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
  std::size_t failures = 0;
  double rss0 = 0, rss1 = 0, rss3 = 0;
  for (auto _ : state) {
    failures += morlith::bench::load(gateway.port(), post("/v1/responses", R"({"model":"m","input":"hi"})"), 1, 1)
                    .failures;
    settle();
    rss0 = gateway.status_kb("VmRSS");
    for (int i = 1; i <= 3; ++i) {
      const std::string request = stored_request(megabytes, i);
      failures += morlith::bench::load(gateway.port(), request, 1, 1).failures;
      settle();
      if (i == 1) rss1 = gateway.status_kb("VmRSS");
    }
    rss3 = gateway.status_kb("VmRSS");
  }
  state.counters["input_MB"] = static_cast<double>(megabytes);
  state.counters["rss_before_MB"] = rss0 / kMiB;
  state.counters["rss_first_delta_MB"] = (rss1 - rss0) / kMiB;
  state.counters["rss_per_further_MB"] = (rss3 - rss1) / 2 / kMiB;
  state.counters["peak_rss_MB"] = gateway.peak_rss_kb() / kMiB;
  state.counters["failures"] = static_cast<double>(failures);
}

// A request of about 100 KB whose inline prompt names one 100 KB variable
// 300 times: 30 MB of instructions sent upstream.
std::string expanding_request() {
  std::string placeholders;
  for (int i = 0; i < 300; ++i) placeholders += "{{x}}";
  return post("/v1/responses", R"({"model":"m","store":false,"input":"hi","prompt":{"instructions":")" +
                                   placeholders + R"(","variables":{"x":")" + std::string(100 * 1024, 'x') +
                                   R"("}}})");
}

void BM_LargeExpansion(benchmark::State& state) {
  FakeUpstreamProcess upstream;
  morlith::bench::GatewayProcess gateway(upstream.port());
  std::size_t failures = 0;
  double before = 0, after = 0, settled = 0;
  for (auto _ : state) {
    failures += morlith::bench::load(gateway.port(), post("/v1/responses", R"({"model":"m","input":"hi"})"), 1, 1)
                    .failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before = gateway.status_kb("VmRSS");
    failures += morlith::bench::load(gateway.port(), expanding_request(), 1, 1).failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = gateway.status_kb("VmRSS");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    settled = gateway.status_kb("VmRSS");
  }
  state.counters["rss_before_MB"] = before / kMiB;
  state.counters["peak_rss_MB"] = gateway.peak_rss_kb() / kMiB;
  state.counters["rss_after_MB"] = after / kMiB;
  state.counters["rss_5s_later_MB"] = settled / kMiB;
  state.counters["failures"] = static_cast<double>(failures);
}

// The trickle through the gateway and, at the same time, the same upstream
// stream through nginx as a reverse proxy (one worker), so that both hops
// see the same moments of the machine; nginx's figure is the floor for
// relaying a token at a time here (each token wakes the process, reads
// one socket and writes another).
void BM_TrickleStream(benchmark::State& state) {
  FakeUpstreamProcess upstream;
  morlith::bench::GatewayProcess gateway(upstream.port());
  std::optional<morlith::bench::Nginx> proxy;
  const std::uint16_t proxy_port = morlith::bench::free_port();
  if (const auto exe = morlith::bench::find_program("nginx")) {
    proxy.emplace(*exe, "trickle-proxy", morlith::bench::reverse_proxy_block(proxy_port, upstream.port()), 1);
    if (!proxy->wait_ready(proxy_port)) proxy.reset();
  }
  const std::string request =
      post("/v1/responses", R"({"model":"trickle","input":"hi","stream":true,"store":false})");
  const std::string proxied = post("/v1/chat/completions", R"({"model":"trickle","stream":true})");
  bool completed = false, proxy_completed = false;
  double cpu = 0, proxy_cpu = 0, seconds = 0;
  for (auto _ : state) {
    const double before = gateway.cpu_seconds();
    const double proxy_before = proxy ? proxy->cpu_seconds() : 0;
    const auto start = Clock::now();
    asio::io_context io;
    std::string body, proxy_body;
    asio::co_spawn(io, fetch(gateway.port(), request, body), asio::detached);
    if (proxy) asio::co_spawn(io, fetch(proxy_port, proxied, proxy_body), asio::detached);
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = gateway.cpu_seconds() - before;
    proxy_cpu = proxy ? proxy->cpu_seconds() - proxy_before : 0;
    completed = completed_stream(body, kTrickleChunks);
    proxy_completed = count_of(proxy_body, "data: {") == kTrickleChunks;
  }
  state.counters["completed"] = completed;
  state.counters["seconds"] = seconds;
  state.counters["cpu_percent"] = seconds > 0 ? 100 * cpu / seconds : 0;
  if (proxy) {
    state.counters["nginx_completed"] = proxy_completed;
    state.counters["nginx_cpu_percent"] = seconds > 0 ? 100 * proxy_cpu / seconds : 0;
  }
}

void BM_IdleCpu(benchmark::State& state) {
  FakeUpstreamProcess upstream;
  morlith::bench::GatewayProcess gateway(upstream.port());
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
  double cpu = 0, seconds = 0;
  for (auto _ : state) {
    const double before = gateway.cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = gateway.cpu_seconds() - before;
  }
  state.counters["cpu_percent"] = seconds > 0 ? 100 * cpu / seconds : 0;
}

BENCHMARK(BM_ConcurrentStreams10k)->Arg(10000)->Arg(9900)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredRequest)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeExpansion)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrickleStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Raises this process's limit of open files, which the child processes
// inherit: to kWantedFds where the system lets it raise the hard limit too
// (10,000 streams take two descriptors each in the gateway, and a few more),
// else the soft limit to the hard one.
void raise_fd_limit() {
  constexpr rlim_t kWantedFds = 65536;
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0) return;
  if (fds.rlim_max < kWantedFds) {
    const rlimit wanted{kWantedFds, kWantedFds};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  }
  if (fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  raise_fd_limit();
  if (argc == 3 && std::string_view(argv[1]) == "--fake-upstream") {
    return run_fake_upstream(static_cast<std::uint16_t>(std::stoul(argv[2])));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
