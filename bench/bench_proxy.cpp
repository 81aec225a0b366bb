// The gateway beside nginx configured as a plain reverse proxy, in one run,
// both in front of the same fixed-answer nginx upstream, loaded by wrk:
//
//   BM_AddedLatency   one connection, a small blocking POST /v1/responses:
//                     wrk's p50 straight to the upstream, through nginx and
//                     through the gateway, in alternating rounds so that all
//                     three see the same moments of the machine; the added
//                     p50 of each hop and their ratio (added_ratio, goal
//                     <= 1.2; "nan" when the proxy's hop is lost in the
//                     noise, its p50 no higher than the direct one), and
//                     the ratio of the whole p50s (p50_ratio)
//   BM_Throughput     the same request at 64 connections: requests per
//                     second through nginx and through the gateway, their
//                     ratio (goal >= 0.5), the CPU time per request in
//                     microseconds (gateway goal < 50) and the upstream
//                     connections opened per request; three rounds of the
//                     hops in turn, each figure the median of its rounds
//                     (the gateway's CPU also as its _min and _max)
//
// The proxy runs a worker per core and keeps at most 4 idle upstream
// connections per worker, so up to 4 per core in all. The gateway keeps at
// most 4 per host in all, and at 64 connections opens new ones where the
// proxy reuses its own: BM_Throughput also runs a second proxy held to 4 in
// all (2 workers, 2 each, its best split of four; reported as "nginx4_").
// Needs nginx and wrk
// (`scripts/setup --extras`); skipped without them.
// The gateway is the real executable with its default log level (lines to
// /dev/null unless MORLITH_BENCH_GATEWAY_LOG names a file), its rate limiter
// off and its burn-rate threshold at the largest value, as in the other
// whole-gateway benchmarks. Each program runs in a session of its own, as
// it would beside its users (bench/child.hpp).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "nginx.hpp"

namespace {

namespace fs = std::filesystem;
using morlith::bench::find_program;
using morlith::bench::free_port;
using morlith::bench::GatewayProcess;
using morlith::bench::Nginx;
using morlith::bench::reverse_proxy_block;
using morlith::bench::spawn;
using morlith::bench::wait_child;

constexpr std::string_view kChatReply =
    R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})";

constexpr std::string_view kRequestBody = R"({"model":"gpt-4o-mini","input":"Say hello"})";

struct WrkResult {
  double requests_per_sec = 0;
  double p50_us = 0;
  double requests = 0;
  int errors = 0;
};

double to_us(double value, const std::string& unit) {
  if (unit == "us") return value;
  if (unit == "ms") return value * 1000;
  if (unit == "s") return value * 1e6;
  return value;
}

// Runs wrk against `port` and reads its summary.
WrkResult run_wrk(const std::string& wrk, const fs::path& script, std::uint16_t port, int threads, int connections,
                  int seconds) {
  const fs::path out = fs::temp_directory_path() / ("morlith-bench-wrk-" + std::to_string(::getpid()) + ".txt");
  const pid_t pid =
      spawn({wrk, "-t", std::to_string(threads), "-c", std::to_string(connections), "-d", std::to_string(seconds) + "s",
             "--latency", "-s", script.string(), "http://127.0.0.1:" + std::to_string(port) + "/v1/responses"},
            {"PATH=/usr/bin:/bin"}, out.string(), {});
  wait_child(pid);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(out);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requests_per_sec = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))"))) r.p50_us = to_us(std::stod(m[1]), m[2]);
  if (std::regex_search(text, m, std::regex(R"(([0-9]+) requests in)"))) r.requests = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) r.errors += std::stoi(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))"))) {
    r.errors += std::stoi(m[1]) + std::stoi(m[2]) + std::stoi(m[3]) + std::stoi(m[4]);
  }
  return r;
}

// The machine's count of TCP connections opened from this side so far.
double tcp_active_opens() {
  std::ifstream in("/proc/net/snmp");
  std::string line, names;
  while (std::getline(in, line)) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "ActiveOpens") return std::stod(value);
    }
  }
  return 0;
}

// The upstream, the proxies, the gateway and wrk's request script, for the
// whole process.
struct Rig {
  Rig() {
    const auto nginx_exe = find_program("nginx");
    const auto wrk_exe = find_program("wrk");
    if (!nginx_exe || !wrk_exe) {
      missing = "needs nginx and wrk (scripts/setup --extras)";
      return;
    }
    wrk = *wrk_exe;
    upstream_port = free_port();
    // The body goes into a single-quoted nginx string: it holds no quote.
    upstream.emplace(*nginx_exe, "upstream",
                     "  server {\n    listen 127.0.0.1:" + std::to_string(upstream_port) +
                         ";\n    location / {\n      default_type application/json;\n      return 200 '" +
                         std::string(kChatReply) + "';\n    }\n  }\n",
                     4);
    proxy_port = free_port();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    proxy.emplace(*nginx_exe, "proxy", reverse_proxy_block(proxy_port, upstream_port),
                  static_cast<int>(cores));
    proxy4_port = free_port();
    proxy4.emplace(*nginx_exe, "proxy4", reverse_proxy_block(proxy4_port, upstream_port, 2), 2);
    if (!upstream->wait_ready(upstream_port) || !proxy->wait_ready(proxy_port) || !proxy4->wait_ready(proxy4_port)) {
      missing = "nginx did not start";
      return;
    }
    gateway.emplace(upstream_port);
    script = fs::temp_directory_path() / ("morlith-bench-wrk-" + std::to_string(::getpid()) + ".lua");
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = '" << kRequestBody
                          << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
  }
  ~Rig() {
    std::error_code ec;
    fs::remove(script, ec);
  }

  std::string missing;
  std::string wrk;
  std::uint16_t upstream_port = 0;
  std::uint16_t proxy_port = 0;
  std::uint16_t proxy4_port = 0;
  std::optional<Nginx> upstream;
  std::optional<Nginx> proxy;
  std::optional<Nginx> proxy4;
  std::optional<GatewayProcess> gateway;
  fs::path script;
};

Rig& rig() {
  static Rig r;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_AddedLatency(benchmark::State& state) {
  Rig& r = rig();
  if (!r.missing.empty()) {
    state.SkipWithError(r.missing.c_str());
    return;
  }
  std::vector<double> direct, proxy, gateway;
  int errors = 0;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      const auto d = run_wrk(r.wrk, r.script, r.upstream_port, 1, 1, 3);
      const auto p = run_wrk(r.wrk, r.script, r.proxy_port, 1, 1, 3);
      const auto g = run_wrk(r.wrk, r.script, r.gateway->port(), 1, 1, 3);
      direct.push_back(d.p50_us);
      proxy.push_back(p.p50_us);
      gateway.push_back(g.p50_us);
      errors += d.errors + p.errors + g.errors;
    }
  }
  const double direct_p50 = median(direct);
  const double proxy_p50 = median(proxy);
  const double gateway_p50 = median(gateway);
  const double proxy_added = proxy_p50 - direct_p50;
  const double gateway_added = gateway_p50 - direct_p50;
  state.counters["direct_p50_us"] = direct_p50;
  state.counters["nginx_added_p50_us"] = proxy_added;
  state.counters["gateway_added_p50_us"] = gateway_added;
  state.counters["nginx_p50_us"] = proxy_p50;
  state.counters["gateway_p50_us"] = gateway_p50;
  state.counters["added_ratio"] = proxy_added > 0 ? gateway_added / proxy_added : std::nan("");
  state.counters["p50_ratio"] = proxy_p50 > 0 ? gateway_p50 / proxy_p50 : std::nan("");
  state.counters["errors"] = errors;
}
BENCHMARK(BM_AddedLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Throughput(benchmark::State& state) {
  Rig& r = rig();
  if (!r.missing.empty()) {
    state.SkipWithError(r.missing.c_str());
    return;
  }
  constexpr int kConnections = 64;
  constexpr int kSeconds = 10;
  struct Run {
    WrkResult wrk;
    double cpu_seconds = 0;
    double opens = 0;
  };
  // Only the hop under load opens connections meanwhile: the machine's
  // count of active TCP opens, less wrk's own, is the hop's upstream ones.
  const auto measure = [&](std::uint16_t port, auto cpu_seconds) {
    Run run;
    const double cpu_before = cpu_seconds();
    const double opens_before = tcp_active_opens();
    run.wrk = run_wrk(r.wrk, r.script, port, 4, kConnections, kSeconds);
    run.opens = std::max(0.0, tcp_active_opens() - opens_before - kConnections);
    run.cpu_seconds = cpu_seconds() - cpu_before;
    return run;
  };
  // The machine's speed drifts by tens of percent over minutes, and the
  // gateway's figure with it, so the three hops are measured in turn in
  // several rounds, and each figure is the median of its rounds.
  constexpr int kRounds = 3;
  const auto per_request = [](double value, const Run& run) {
    return run.wrk.requests > 0 ? value / run.wrk.requests : 0;
  };
  const auto ratio = [](const Run& g, const Run& base) {
    return base.wrk.requests_per_sec > 0 ? g.wrk.requests_per_sec / base.wrk.requests_per_sec : 0;
  };
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const Run p = measure(r.proxy_port, [&] { return r.proxy->cpu_seconds(); });
      const Run p4 = measure(r.proxy4_port, [&] { return r.proxy4->cpu_seconds(); });
      const Run g = measure(r.gateway->port(), [&] { return r.gateway->cpu_seconds(); });
      figures["nginx_rps"].push_back(p.wrk.requests_per_sec);
      figures["nginx4_rps"].push_back(p4.wrk.requests_per_sec);
      figures["gateway_rps"].push_back(g.wrk.requests_per_sec);
      figures["ratio"].push_back(ratio(g, p));
      figures["ratio4"].push_back(ratio(g, p4));
      figures["gateway_cpu_us_per_req"].push_back(per_request(g.cpu_seconds * 1e6, g));
      figures["nginx_cpu_us_per_req"].push_back(per_request(p.cpu_seconds * 1e6, p));
      figures["nginx4_cpu_us_per_req"].push_back(per_request(p4.cpu_seconds * 1e6, p4));
      figures["gateway_opens_per_req"].push_back(per_request(g.opens, g));
      figures["nginx_opens_per_req"].push_back(per_request(p.opens, p));
      figures["nginx4_opens_per_req"].push_back(per_request(p4.opens, p4));
      figures["errors"].push_back(p.wrk.errors + p4.wrk.errors + g.wrk.errors);
    }
  }
  for (auto& [name, values] : figures) {
    std::sort(values.begin(), values.end());
    state.counters[name] = name == "errors" ? std::accumulate(values.begin(), values.end(), 0.0)
                                            : values[values.size() / 2];
  }
  const auto& cpu = figures["gateway_cpu_us_per_req"];
  state.counters["gateway_cpu_us_per_req_min"] = cpu.front();
  state.counters["gateway_cpu_us_per_req_max"] = cpu.back();
  state.counters["rounds"] = kRounds;
}
BENCHMARK(BM_Throughput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
