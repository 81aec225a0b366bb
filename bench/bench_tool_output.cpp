// Content of requests that carry screenshots: a text holding a 1 MB data URL
// split into chat parts, and a computer-call output with a 1 MB screenshot
// reduced to its placeholder text.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.hpp"
#include "translate/tool_output.hpp"

namespace {

using morlith::json::Value;

const std::string& data_url() {
  static const std::string url = "data:image/png;base64," + std::string(1 << 20, 'A');
  return url;
}

void BM_SplitDataUrlText(benchmark::State& state) {
  const std::string text = "Here is the page: " + data_url() + " what is wrong with it?";
  for (auto _ : state) {
    Value parts = morlith::translate::split_data_url_text(text);
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SplitDataUrlText);

void BM_ToolOutputTextScreenshot(benchmark::State& state) {
  Value item = Value::object();
  item["type"] = "computer_call_output";
  item["call_id"] = "call_1";
  item["output"] = Value::object();
  item["output"]["type"] = "computer_screenshot";
  item["output"]["image_url"] = data_url();
  for (auto _ : state) {
    std::string text = morlith::translate::tool_output_text(item);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToolOutputTextScreenshot);

}  // namespace

BENCHMARK_MAIN();
