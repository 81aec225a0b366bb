// The request cache's memory with answers that carry large local outputs
// (a computer action's screenshot as a 1.4 MB data URL each): 200 such
// answers stored in turn into a cache with the default budget, and into
// one bounded by its entry count alone (as the cache was before it had a
// budget). Reports the bytes the cache counts, its entries, and how much
// the process's resident set grew.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "cache/request_cache.hpp"

namespace {

using morlith::CachedLocalOutput;
using morlith::CachedResponse;
using morlith::RequestCache;

// The resident set of this process, in bytes (VmRSS).
double resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

CachedResponse with_screenshot(std::size_t bytes) {
  CachedResponse entry;
  entry.text = "Here is the page.";
  entry.tool_calls.push_back({"call_1", "local_computer", R"({"type":"screenshot"})"});
  std::string url = "data:image/png;base64,";
  url.append(bytes, 'A');
  entry.local_outputs.push_back(
      CachedLocalOutput{0, "completed", morlith::json::Value{{"type", "computer_screenshot"}, {"image_url", url}}});
  return entry;
}

// Argument: 1 for the default budget, 0 for the entry count alone.
void BM_CacheOfScreenshots(benchmark::State& state) {
  constexpr std::size_t kScreenshot = 1400 * 1024;
  for (auto _ : state) {
    const double before = resident_bytes();
    RequestCache cache(state.range(0) != 0 ? RequestCache::kDefaultMaxBytes : UINT64_MAX);
    for (std::uint64_t key = 0; key < 200; ++key) cache.insert(key, with_screenshot(kScreenshot));
    state.counters["cache_MiB"] = static_cast<double>(cache.bytes()) / (1 << 20);
    state.counters["entries"] = static_cast<double>(cache.size());
    state.counters["rss_growth_MiB"] = (resident_bytes() - before) / (1 << 20);
  }
}
BENCHMARK(BM_CacheOfScreenshots)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
