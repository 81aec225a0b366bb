// Tokens per second of the tokenizer on 1 MB of mixed text (prose, code,
// CJK, emoji, numbers, whitespace runs), beside the npm package tiktoken's
// own encoder run by node on the same text. The npm rows report their mean
// time per encode, "speedup" (their time over ours for the same encoding,
// ours from the BM_Tokenize row that ran before them) and "same_tokens" (1
// when both found as many tokens).
//
// BM_LongRun counts one piece of 20 MB of a single letter, the worst case
// of the merge: "peak_MB" is the most heap memory the count held at once
// (this executable counts every operator new), "peak_per_byte" that over
// the input's size.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "tokenizer/registry.hpp"

namespace {

// Heap bytes held now and the most held since the last reset.
std::atomic<std::size_t> g_held{0};
// BM_LongRun sets this to the bytes held just before each count, so the high mark minus that
// starting point is the count's own peak.
std::atomic<std::size_t> g_peak{0};

// Adds the block's usable size, which can exceed the size asked for, because delete subtracts that
// same figure. The compare-exchange loop raises g_peak only while `now` is larger. On a failed
// exchange, `peak` is reloaded with the stored value and compared again, so racing threads keep
// the highest value.
void note_alloc(void* p) {
  const std::size_t now = g_held += ::malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Replaces the global operator new for the whole executable, so every C++ allocation is counted. A
// zero-byte request gets one byte, so it still returns a distinct non-null pointer. Failure throws
// bad_alloc, as the standard form does.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// The array and sized forms forward to the plain ones, so each allocation and release passes
// through the same counter.
void* operator new[](std::size_t n) { return operator new(n); }
// Subtracts the same malloc_usable_size that note_alloc added, so g_held returns to its earlier
// value once everything is freed.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_held -= ::malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size argument is ignored: the usable size must be subtracted to match what was added.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using morlith::tokenizer::Registry;

// Built once, on the first call. The generator is seeded with 42, and mt19937's sequence is fixed
// by the standard, so every row and the node runs see the same bytes.
const std::string& mixed_text() {
  static const std::string text = [] {
    const std::array<const char*, 24> words = {
        "the",    "gateway", "answers", "requests", "with",   "tokens",  "and",    "it's",
        "counted", "locally", "before",  "sending",  "Hello",  "World",   "don't", "we'll",
        "response", "stream",  "model",  "upstream", "quickly", "because", "naïve", "café"};
    const std::array<const char*, 6> code = {
        "int main(int argc, char** argv) {\n    return run(argc, argv);\n}\n",
        "    for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight * 0.5;\n",
        "def handle(request):\n    if not request.body:\n        raise ValueError('empty body')\n",
        "        {\"type\": \"message\", \"role\": \"user\", \"content\": [{\"type\": \"input_text\"}]},\n",
        "const url = `https://example.com/v1/responses?id=${id}&limit=20`;\n",
        "\t\tif (x != nullptr && *x == '\\n') { ++lines; }\n"};
    const std::array<const char*, 5> cjk = {"你好，世界。今天的天气很好，我们去公园散步吧。",
                                            "日本語のテキストも少し混ぜておきます。東京は晴れです。",
                                            "한국어 문장도 있습니다. 감사합니다!", "中文分词没有空格，所以每个字都很重要。",
                                            "ラーメンを食べたい🍜"};
    const std::array<const char*, 6> emoji = {"🎉", "👍🏽", "👨‍👩‍👧‍👦", "🇩🇪", "✓", "🔥🔥"};
    std::mt19937 rng(42);
    std::string out;
    while (out.size() < (1u << 20)) {
      // Six cases: prose takes two of them, so it appears about a third of the time. Each prose
      // paragraph has 20 to 79 words, with a comma after about one word in nine.
      switch (rng() % 6) {
        case 0:
        case 1:
          for (int i = 0, n = 20 + static_cast<int>(rng() % 60); i < n; ++i) {
            out += words[rng() % words.size()];
            out += rng() % 9 == 0 ? ", " : " ";
          }
          out += ".\n\n";
          break;
        case 2:
          out += code[rng() % code.size()];
          break;
        case 3:
          out += cjk[rng() % cjk.size()];
          out += '\n';
          break;
        case 4:
          out += std::to_string(rng() % 100000000) + " " + emoji[rng() % emoji.size()] + " ";
          break;
        default:
          // A run of 1 to 12 characters, all spaces or all newlines.
          out += std::string(1 + rng() % 12, rng() % 2 ? ' ' : '\n');
          break;
      }
    }
    // 1 MiB, cut before the character that crosses the mark.
    std::size_t cut = 1u << 20;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // The loop steps back over UTF-8 continuation bytes (10xxxxxx), so the text ends on a whole
    // character. For example, if byte 1,048,576 is the second byte of a three-byte CJK character,
    // the cut moves to its lead byte and that character is dropped.
    out.resize(cut);
    return out;
  }();
  return text;
}

// Ours per encoding, for the npm rows: seconds per encode and tokens.
struct Ours {
  // Wall time of all encode iterations divided by their number.
  double seconds = 0;
  std::size_t tokens = 0;
};
// Filled by the encode rows of BM_Tokenize and read by BM_NpmTiktoken, which is registered after
// them.
std::map<std::string, Ours>& ours() {
  static std::map<std::string, Ours> by_encoding;
  return by_encoding;
}

// encode(), or count() when `count_only`.
void BM_Tokenize(benchmark::State& state, const char* name, bool count_only) {
  auto enc = Registry::shared().get_encoding(name);
  if (!enc) {
    state.SkipWithError(enc.error().report().c_str());
    return;
  }
  const std::string& text = mixed_text();
  std::size_t tokens = 0;
  // Timed once around the whole loop, so `seconds` is the mean over all iterations, loop overhead
  // included.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (count_only) {
      benchmark::DoNotOptimize(tokens = (*enc)->count(text));
    } else {
      auto ids = (*enc)->encode(text);
      tokens = ids.size();
      benchmark::DoNotOptimize(ids.data());
    }
  }
  // Count-only rows are not stored, so the npm comparison is always against encode().
  if (!count_only) {
    ours()[name] = {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(state.iterations()),
                    tokens};
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  // kIsRate divides the total tokens over all iterations by the elapsed time, giving tokens per
  // second.
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

void BM_LongRun(benchmark::State& state, const char* name) {
  auto enc = Registry::shared().get_encoding(name);
  if (!enc) {
    state.SkipWithError(enc.error().report().c_str());
    return;
  }
  // 20 MiB of one letter: 20,971,520 bytes.
  const std::string text(20u << 20, 'a');
  std::size_t tokens = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_held.load();
    // With the mark reset to the current holding, the peak after the count minus `before` is this
    // count's extra memory. The larger value of the two iterations is kept.
    g_peak = before;
    benchmark::DoNotOptimize(tokens = (*enc)->count(text));
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

// One node run: a warm-up encode, then `runs` timed ones.
void BM_NpmTiktoken(benchmark::State& state, const char* name) {
  // The text goes to a temporary file named with this process's id. The script gets the file, the
  // encoding name and 5 timed runs. Its stderr is merged into `out`, so a failure's message
  // appears in the skip error.
  const std::filesystem::path source = MORLITH_SOURCE_DIR;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("morlith-bench-text-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file, std::ios::binary) << mixed_text();
  const std::string command = "MORLITH_NPM_DIR='" + (source / "third_party" / "npm").string() + "' node '" +
                              (source / "bench" / "tiktoken_encode.cjs").string() + "' '" + file.string() + "' " +
                              name + " 5 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    // Reads the pipe until end of file.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  std::filesystem::remove(file);
  auto result = morlith::json::parse(out);
  // The output must be a JSON object whose "seconds" is a number; anything else skips the row with
  // node's output as the reason.
  if (!result || !result->is_object() || !(*result)["seconds"].is_number()) {
    state.SkipWithError(("node run failed: " + out).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double seconds = (*result)["seconds"].get<double>();
  const double tokens = (*result)["tokens"].get<double>();
  // Under UseManualTime, each iteration reports node's mean seconds per encode as its time.
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["tokens"] = tokens;
  state.counters["tokens/s"] = benchmark::Counter(tokens * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  // Only when the matching encode row has run: for example, node taking 0.30 s against our 0.05 s
  // gives a speedup of 6.
  if (const auto mine = ours().find(name); mine != ours().end() && mine->second.seconds > 0) {
    state.counters["speedup"] = seconds / mine->second.seconds;
    // 1 only when both found exactly the same number of tokens.
    state.counters["same_tokens"] = tokens == static_cast<double>(mine->second.tokens) ? 1 : 0;
  }
}

// The encode rows are registered first, so ours() is filled before the npm rows look for it.
BENCHMARK_CAPTURE(BM_Tokenize, o200k_base, "o200k_base", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tokenize, cl100k_base, "cl100k_base", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tokenize, p50k_base, "p50k_base", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tokenize, o200k_base_count_only, "o200k_base", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LongRun, o200k_base, "o200k_base")->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LongRun, cl100k_base, "cl100k_base")->Iterations(2)->Unit(benchmark::kMillisecond);
// One iteration, because a single node run already yields the timed figure.
BENCHMARK_CAPTURE(BM_NpmTiktoken, o200k_base, "o200k_base")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NpmTiktoken, cl100k_base, "cl100k_base")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NpmTiktoken, p50k_base, "p50k_base")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
