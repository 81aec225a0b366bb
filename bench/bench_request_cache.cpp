// The request cache's memory: the bytes it counts against what the process
// really spends on them. 200 answers stored in turn into a cache with the
// default budget (64 MiB), each of one kind:
//   Screenshots      a computer action's screenshot as a 1.4 MB data URL;
//                    also into a cache bounded by its entry count alone (as
//                    the cache was before it had a budget).
//   StreamedTexts    a 1.4 MB assistant text built by appending short
//                    deltas, as the live stream builds it.
//   JsonOutputs      a local call's output of many small parts (an MCP
//                    tool's content list of short texts with a few fields).
// Counters: the bytes the cache counts, its entries, the growth of the heap
// in use (tcmalloc's allocated bytes when linked with it, as the gateway
// is; mallinfo2 otherwise) and of the resident set, and the heap's growth
// per counted byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>

#if MORLITH_BENCH_TCMALLOC
#include <gperftools/malloc_extension.h>
#else
#include <malloc.h>
#endif

#include "cache/request_cache.hpp"

namespace {

using morlith::CachedLocalOutput;
using morlith::CachedResponse;
using morlith::RequestCache;
namespace json = morlith::json;

constexpr std::size_t kLarge = 1400 * 1024;  // a screenshot's or a long answer's bytes
constexpr double kMiB = 1 << 20;

// The resident set of this process, in bytes (VmRSS).
double resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

// The bytes the process's heap has handed out and not had back.
double heap_bytes() {
#if MORLITH_BENCH_TCMALLOC
  std::size_t n = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &n);
  return static_cast<double>(n);
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
#endif
}

// Gives memory that an earlier benchmark freed back to the system, so that
// the resident set grows from a clean start.
void release_free_memory() {
#if MORLITH_BENCH_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  malloc_trim(0);
#endif
}

CachedResponse with_screenshot(std::uint64_t) {
  CachedResponse entry;
  entry.text = "Here is the page.";
  entry.tool_calls.push_back({"call_1", "local_computer", R"({"type":"screenshot"})"});
  std::string url = "data:image/png;base64,";
  url.append(kLarge, 'A');
  entry.local_outputs.push_back(
      CachedLocalOutput{0, "completed", json::Value{{"type", "computer_screenshot"}, {"image_url", url}}});
  return entry;
}

CachedResponse streamed_text(std::uint64_t n) {
  CachedResponse entry;
  const std::string delta = " token" + std::to_string(n % 10);
  while (entry.text.size() < kLarge) entry.text += delta;
  return entry;
}

// About 9,000 parts, each an object of three members; half the texts fit in
// a string's own bytes, half do not.
CachedResponse json_output(std::uint64_t n) {
  CachedResponse entry;
  entry.text = "Listed.";
  entry.tool_calls.push_back({"call_1", "mcp__files__list", R"({"path":"/srv"})"});
  json::Value content = json::Value::array();
  for (std::uint64_t i = 0; i < 9000; ++i) {
    std::string text = i % 2 == 0 ? "f" : "/srv/data/file-";
    text += std::to_string(i + n);
    content.push_back(json::Value{{"type", "text"}, {"text", std::move(text)}, {"size", i * 7}});
  }
  entry.local_outputs.push_back(CachedLocalOutput{0, "completed", json::Value{{"content", std::move(content)}}});
  return entry;
}

// Stores 200 answers made by `make` (given each key) into a cache with the
// default budget, or, when `budgeted` is false, with none but the entry
// count, and reports its counters.
void fill_cache(benchmark::State& state, CachedResponse (*make)(std::uint64_t), bool budgeted) {
  for (auto _ : state) {
    release_free_memory();
    const double heap_before = heap_bytes();
    const double rss_before = resident_bytes();
    RequestCache cache(budgeted ? RequestCache::kDefaultMaxBytes : UINT64_MAX);
    for (std::uint64_t key = 0; key < 200; ++key) cache.insert(key, make(key));
    const double heap = heap_bytes() - heap_before;
    state.counters["cache_MiB"] = static_cast<double>(cache.bytes()) / kMiB;
    state.counters["entries"] = static_cast<double>(cache.size());
    state.counters["heap_growth_MiB"] = heap / kMiB;
    state.counters["rss_growth_MiB"] = (resident_bytes() - rss_before) / kMiB;
    state.counters["heap_per_counted"] = heap / static_cast<double>(cache.bytes());
  }
}

// Argument: 1 for the default budget, 0 for the entry count alone.
void BM_CacheOfScreenshots(benchmark::State& state) { fill_cache(state, with_screenshot, state.range(0) != 0); }
BENCHMARK(BM_CacheOfScreenshots)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CacheOfStreamedTexts(benchmark::State& state) { fill_cache(state, streamed_text, true); }
BENCHMARK(BM_CacheOfStreamedTexts)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CacheOfJsonOutputs(benchmark::State& state) { fill_cache(state, json_output, true); }
BENCHMARK(BM_CacheOfJsonOutputs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
