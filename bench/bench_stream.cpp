// CPU cost of translating one streamed upstream chunk: decode the chunk,
// update the stream state, build and frame the client's delta event.
#include <benchmark/benchmark.h>

#include <vector>

#include "stream/chunks.hpp"

namespace {

using namespace morlith;

// Feeds `data` again and again; the gathered text is cleared now and then so
// memory stays flat.
void translate_repeatedly(benchmark::State& state, const std::string& data) {
  StreamState s;
  s.message_id = "msg_0123456789abcdef0123456789abcdef";
  s.reasoning_id = "rsn_0123456789abcdef0123456789abcdef";
  std::vector<SseEvent> out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    (void)handle_stream_data(s, data, out);
    for (const auto& e : out) bytes += e.to_wire().size();
    if (s.assistant_text.size() > (1u << 20)) s.assistant_text.clear();
    if (s.reasoning_text.size() > (1u << 20)) s.reasoning_text.clear();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_TranslateContentChunk(benchmark::State& state) {
  translate_repeatedly(
      state,
      R"({"id":"chatcmpl-9a8b7c","object":"chat.completion.chunk","created":1765700000,"model":"deepseek-chat",)"
      R"("system_fingerprint":"fp_1234","choices":[{"index":0,"delta":{"content":" the quick brown fox"},)"
      R"("logprobs":null,"finish_reason":null}]})");
}
BENCHMARK(BM_TranslateContentChunk);

void BM_TranslateReasoningChunk(benchmark::State& state) {
  translate_repeatedly(
      state, R"({"id":"x","choices":[{"index":0,"delta":{"reasoning_content":"Let me check the \"tests\" first.\n"}}]})");
}
BENCHMARK(BM_TranslateReasoningChunk);

}  // namespace

BENCHMARK_MAIN();
