// Per-request bookkeeping: the rate-limiter check, counting a request,
// recording a usage, and a scrape of the metrics registry.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <string>

#include "metrics/metrics.hpp"
#include "ratelimit/rate_limiter.hpp"
#include "token_anomaly/token_tracker.hpp"

namespace {

using namespace morlith;

void BM_RateLimiterCheckSteady(benchmark::State& state) {
  // The default 120 per 60 s with one check every 0.5 s: each check drops
  // the oldest admission and records one.
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  RateLimiter limiter(120, 60, [&t] { return t; });
  const auto step = std::chrono::milliseconds(500);
  for (int i = 0; i < 120; ++i, t += step) (void)limiter.check("rl_0123456789abcdef");
  for (auto _ : state) {
    t += step;
    benchmark::DoNotOptimize(limiter.check("rl_0123456789abcdef"));
  }
}
BENCHMARK(BM_RateLimiterCheckSteady);

void BM_RateLimiterCheckFullWindow(benchmark::State& state) {
  // A key at its maximum of 120: every check scans the whole list and refuses.
  RateLimiter limiter(120, 60);
  for (int i = 0; i < 120; ++i) (void)limiter.check("k");
  for (auto _ : state) benchmark::DoNotOptimize(limiter.check("k"));
}
BENCHMARK(BM_RateLimiterCheckFullWindow);

void BM_CountRequest(benchmark::State& state) {
  auto metrics = *Metrics::create();
  for (auto _ : state) metrics->http_requests_total().with_label_values("POST", "200").inc();
}
BENCHMARK(BM_CountRequest)->Threads(1)->Threads(2);

void BM_GatherCounted(benchmark::State& state) {
  auto metrics = *Metrics::create();
  for (int s : {200, 400, 429, 500, 502}) {
    metrics->http_requests_total().with_label_values("POST", std::to_string(s)).inc();
  }
  metrics->rate_limit_hits_total().with_label_values("rl_default").inc();
  metrics->token_anomalies_total().with_label_values("high_burn_rate").inc();
  for (auto _ : state) benchmark::DoNotOptimize(metrics->gather());
}
BENCHMARK(BM_GatherCounted);

void BM_TokenTrackerRecord(benchmark::State& state) {
  // The clock moves one window per `range(0)` records, so the history holds
  // about that many entries of one model; no anomaly fires.
  spdlog::set_level(spdlog::level::off);
  const auto step = std::chrono::steady_clock::duration(std::chrono::seconds(120)) / state.range(0);
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  TokenTracker tracker(32, 200000, 5.0, 120, 0xffffffffu, [&t] { return t; });
  ChatUsage u;
  u.prompt_tokens = 1000;
  u.completion_tokens = 100;
  u.total_tokens = 1100;
  for (int64_t i = 0; i < state.range(0); ++i, t += step) (void)tracker.record(u, "model-a", "r");
  for (auto _ : state) {
    t += step;
    benchmark::DoNotOptimize(tracker.record(u, "model-a", "r"));
  }
  state.counters["history"] = static_cast<double>(tracker.history_size());
}
BENCHMARK(BM_TokenTrackerRecord)->Arg(32)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
