// Decoding a large create-response body: the typed decoder against the
// library's untyped parse of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "types/request.hpp"

namespace {

using morlith::json::Value;

// A ~200 KB body shaped like a long coding-agent conversation.
const std::string& body() {
  // Built once on first use: each round adds three input items and serializes the whole request
  // again, stopping at the first text of at least 200 KB, so the benchmarks time only decoding,
  // never this construction.
  static const std::string text = [] {
    Value input = Value::array();
    int i = 0;
    std::string out;
    while (out.size() < 200 * 1024) {
      // The text carries a non-ASCII character and a newline, so the serialized body needs escapes
      // and multi-byte characters rather than plain ASCII.
      input.push_back(Value{{"type", "message"},
                            {"role", "user"},
                            {"content", Value::array({Value{{"type", "input_text"},
                                                            {"text", "Please fix the failing test in "
                                                                     "src/stream/translate.cpp, line " +
                                                                         std::to_string(i) + " \u00e9\n"}}})}});
      // The arguments value is itself JSON held as a string, so in the body it appears as a string
      // dense with escaped quotes.
      input.push_back(Value{{"type", "function_call"},
                            {"call_id", "call_" + std::to_string(i)},
                            {"name", "exec_command"},
                            {"arguments", R"({"cmd":["bash","-lc","sed -n 1,200p src/x.cpp"],"timeout":10000})"}});
      // The output mixes a 400-byte run of plain text with a tab, quotes and a newline, giving
      // long unescaped spans broken by escapes.
      input.push_back(Value{{"type", "function_call_output"},
                            {"call_id", "call_" + std::to_string(i)},
                            {"output", std::string(400, 'x') + "\n\tdone \"ok\" 3.25"}});
      ++i;
      // The request copies the whole input each round; only the final serialization is kept.
      Value req{{"model", "gpt-5"},
                {"input", input},
                {"stream", true},
                {"temperature", 0.7},
                {"tools", Value::array({Value{{"type", "function"}, {"name", "exec_command"}}})},
                {"metadata", Value{{"session", "abc"}}}};
      out = morlith::json::to_string(req);
    }
    return out;
  }();
  return text;
}

void BM_TypedDecode(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    // A failed typed decode flags the run as failed, which keeps an error from passing as a fast
    // timing.
    auto req = morlith::ResponsesRequest::decode(text);
    if (!req) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedDecode);

void BM_UntypedParse(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto v = morlith::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UntypedParse);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    // Value's own parse over the same text, measured beside morlith::json::parse above.
    auto v = Value::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_Write(benchmark::State& state) {
  // The value is parsed once outside the loop, so only serialization is timed; throughput is
  // counted on the body's length.
  const Value v = *morlith::json::parse(body());
  for (auto _ : state) {
    std::string out = morlith::json::to_string(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_Write);

}  // namespace

BENCHMARK_MAIN();
