// The local file search over a large upload set: 2,000 text files of 50 KB
// (100 MB) of generated prose (a 30,000-word vocabulary drawn with a Zipf
// distribution, so a few words are everywhere and most are rare).
//
//   BM_IndexBuild   one index build; counters: chunks, terms, the index's
//                   own memory as a share of the corpus (index_to_corpus)
//                   and the growth of the resident set while building
//                   (rss_to_corpus)
//   BM_Query        one search per iteration over the shared index, the
//                   whole request step (query text, terms, scoring,
//                   snippets, results block); counters p50_ms and p95_ms
//                   over all iterations
//   BM_CommonQuery  the same for a query of the ten most frequent words,
//                   whose postings cover every chunk (the worst case)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/local_search.hpp"
#include "search/search_index.hpp"

namespace {

using morlith::search::SearchIndex;

constexpr std::size_t kFiles = 2000;
constexpr std::size_t kFileBytes = 50 * 1024;
constexpr std::size_t kVocabulary = 30000;

struct Corpus {
  std::vector<std::string> words;  // by frequency rank
  std::vector<morlith::files::StoredFile> files;
  std::size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(3, 10);
    for (std::size_t i = 0; i < kVocabulary; ++i) {
      std::string w;
      for (int n = length(rng); n > 0; --n) w += static_cast<char>(letter(rng));
      c.words.push_back(std::move(w));
    }
    std::vector<double> cdf(kVocabulary);
    double sum = 0;
    for (std::size_t i = 0; i < kVocabulary; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
    std::uniform_real_distribution<double> pick(0, sum);
    for (std::size_t f = 0; f < kFiles; ++f) {
      std::string text;
      text.reserve(kFileBytes + 16);
      int in_line = 0;
      while (text.size() < kFileBytes) {
        const auto rank = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), pick(rng)) - cdf.begin());
        text += c.words[std::min(rank, kVocabulary - 1)];
        text += ++in_line % 12 == 0 ? ".\n" : " ";
      }
      text.resize(kFileBytes);
      c.bytes += text.size();
      char id[40];
      std::snprintf(id, sizeof id, "file_%032zx", f);
      c.files.push_back(morlith::files::StoredFile{.id = id,
                                                   .filename = "notes_" + std::to_string(f) + ".md",
                                                   .purpose = "assistants",
                                                   .bytes = std::make_shared<const std::string>(std::move(text)),
                                                   .content_type = "text/markdown",
                                                   .created_at = 1});
    }
    return c;
  }();
  return c;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

const SearchIndex& shared_index() {
  static const SearchIndex index = SearchIndex::build(corpus().files);
  return index;
}

void BM_IndexBuild(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    auto index = std::make_shared<const SearchIndex>(SearchIndex::build(c.files));
    state.PauseTiming();
    const std::size_t after = resident_bytes();
    const auto corpus_bytes = static_cast<double>(c.bytes);
    state.counters["chunks"] = static_cast<double>(index->chunk_count());
    state.counters["terms"] = static_cast<double>(index->term_count());
    state.counters["index_MB"] = static_cast<double>(index->memory_bytes()) / 1e6;
    state.counters["index_to_corpus"] = static_cast<double>(index->memory_bytes()) / corpus_bytes;
    state.counters["rss_to_corpus"] = static_cast<double>(after > before ? after - before : 0) / corpus_bytes;
    index.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void run_queries(benchmark::State& state, const std::vector<std::string>& queries) {
  const SearchIndex& index = shared_index();
  std::vector<double> ms;
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    morlith::ResponsesRequest request;
    request.model = "m";
    request.input.value = queries[i++ % queries.size()];
    request.tools = morlith::RequestTools(std::vector<morlith::json::Value>{morlith::json::Value{{"type", "file_search"}}});
    const auto started = std::chrono::steady_clock::now();
    auto results = morlith::search::inject_file_search_context(
        index, request, morlith::search::local_file_search_query(request), nullptr, std::nullopt, std::nullopt);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    found += results.size();
    benchmark::DoNotOptimize(results);
  }
  if (found == 0) state.SkipWithError("no query found anything");
  report_percentiles(state, ms);
}

void BM_Query(benchmark::State& state) {
  const Corpus& c = corpus();
  // Questions of three to six words, from common to rare, with a little
  // punctuation, as a user would type them.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::size_t> rank(20, 20000);
  std::uniform_int_distribution<int> count(3, 6);
  std::vector<std::string> queries;
  for (int q = 0; q < 200; ++q) {
    std::string text = "What do the notes say about";
    for (int n = count(rng); n > 0; --n) text += " " + c.words[rank(rng)];
    queries.push_back(text + "?");
  }
  shared_index();
  run_queries(state, queries);
}

void BM_CommonQuery(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string text;
  for (std::size_t w = 0; w < 10; ++w) text += c.words[w] + " ";
  shared_index();
  run_queries(state, {text});
}

BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommonQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
