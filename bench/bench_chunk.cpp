// Decoding one streamed upstream chunk, as the stream translator does for
// every event: a typical content delta with the members an upstream sends
// and the decoder skips ("id", "object", "created", "model", "logprobs", ...).
#include <benchmark/benchmark.h>

#include <string_view>

#include "types/chunk.hpp"

namespace {

// The members before "choices" are never read by the decoder, so this case weighs how fast they
// are skipped against the one short content string.
constexpr std::string_view kContentDelta =
    R"({"id":"chatcmpl-9f8e7d6c5b4a39281706f5e4d3c2b1a0","object":"chat.completion.chunk",)"
    R"("created":1718000000,"model":"deepseek-chat","system_fingerprint":"fp_3a5770e1b4_prod0820",)"
    R"("choices":[{"index":0,"delta":{"content":" the"},"logprobs":null,"finish_reason":null}]})";

// The arguments fragment holds an escaped quote, so the decoder has to unescape inside a nested
// tool_calls array and not only copy a plain string.
constexpr std::string_view kToolCallDelta =
    R"({"id":"chatcmpl-9f8e7d6c5b4a39281706f5e4d3c2b1a0","object":"chat.completion.chunk",)"
    R"("created":1718000000,"model":"deepseek-chat","system_fingerprint":"fp_3a5770e1b4_prod0820",)"
    R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"src/str"}}]},)"
    R"("logprobs":null,"finish_reason":null}]})";

// The choices array is empty and the usage object nests detail objects beside extra top-level
// counts, so this chunk exercises the usage path rather than the delta path.
constexpr std::string_view kUsageChunk =
    R"({"id":"chatcmpl-9f8e7d6c5b4a39281706f5e4d3c2b1a0","object":"chat.completion.chunk",)"
    R"("created":1718000000,"model":"deepseek-chat","choices":[],"usage":{"prompt_tokens":1532,)"
    R"("completion_tokens":418,"total_tokens":1950,"prompt_tokens_details":{"cached_tokens":1408},)"
    R"("completion_tokens_details":{"reasoning_tokens":120},"prompt_cache_hit_tokens":1408,)"
    R"("prompt_cache_miss_tokens":124}})";

// Each iteration decodes the same text from scratch; a failed decode marks the run as failed
// through SkipWithError, so its timings are not reported as a result.
void decode(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto chunk = morlith::ChatStreamChunk::deserialize(text);
    if (!chunk) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(chunk);
  }
  // Items per second is chunks decoded per second; bytes per second multiplies the iterations by
  // the text length, e.g. 1,000 iterations of a 300-byte chunk count 300,000 bytes.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ContentDelta(benchmark::State& state) { decode(state, kContentDelta); }
void BM_ToolCallDelta(benchmark::State& state) { decode(state, kToolCallDelta); }
void BM_UsageChunk(benchmark::State& state) { decode(state, kUsageChunk); }

BENCHMARK(BM_ContentDelta);
BENCHMARK(BM_ToolCallDelta);
BENCHMARK(BM_UsageChunk);

}  // namespace

BENCHMARK_MAIN();
