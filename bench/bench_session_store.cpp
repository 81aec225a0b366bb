// The session store's work for one stored request: its input items, its
// history and its answer (with the ids of its two output items, which the
// store indexes) saved under a new id, and, once the store holds its cap,
// the oldest request's entries evicted. Run on one thread and on as many as
// the lanes, which all save into the one store; linked with the gateway's
// allocator. Then a later request's lookup of an earlier answer's item by
// its id, in a full store. Last, a long run of answers that each bring a
// new tool-call id: what the store holds afterwards, and how much the
// process's resident set grew over the run.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "session/session_store.hpp"

namespace {

using morlith::ChatMessage;
using morlith::InputItems;
using morlith::SessionStore;
namespace json = morlith::json;

SessionStore& store() {
  static SessionStore s;
  return s;
}

// A completed answer of about 1.3 kB holding a reasoning and a message item.
std::string answer_of(const std::string& id) {
  return R"({"id":")" + id + R"(","object":"response","status":"completed","output":[)"
         R"({"type":"reasoning","id":"rs_)" + id + R"(_0","summary":[{"type":"summary_text","text":"brief"}]},)"
         R"({"type":"message","id":"msg_)" + id + R"(_1","role":"assistant","status":"completed",)"
         R"("content":[{"type":"output_text","annotations":[],"text":")" + std::string(1150, 'x') + R"("}]}]})";
}

std::vector<std::string> item_ids_of(const std::string& id) { return {"rs_" + id + "_0", "msg_" + id + "_1"}; }

void BM_SaveStoredRequest(benchmark::State& state) {
  for (auto _ : state) {
    const std::string id = SessionStore::new_id();
    // A short user turn: a plain-text input, kept as its text.
    auto items = std::make_shared<const InputItems>(InputItems::from_text("Say hello"));
    store().save_input_items_shared(id, items);
    ChatMessage user;
    user.role = "user";
    user.content = json::Value("Say hello");
    std::vector<ChatMessage> history{user};
    store().save_with_id_shared(id, std::make_shared<const morlith::StoredHistory>(std::move(history), items));
    // Argument 0: the answer saved without its item ids (nothing indexed).
    std::vector<std::string> item_ids = item_ids_of(id);
    if (state.range(0) == 0) item_ids.clear();
    store().save_response_text_unless_cancelled(id, answer_of(id), "completed", std::move(item_ids));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveStoredRequest)->Arg(0)->Arg(2)->Threads(1)->Threads(8)->UseRealTime();

// The message item of an answer among 255 stored ones, found by its id.
void BM_FindOutputItem(benchmark::State& state) {
  SessionStore full;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i + 1 < SessionStore::kResponseCap; ++i) {
    ids.push_back(SessionStore::new_id());
    full.save_response_text_unless_cancelled(ids.back(), answer_of(ids.back()), "completed", item_ids_of(ids.back()));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto item = full.find_output_item(item_ids_of(ids[next++ % ids.size()])[1]);
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindOutputItem);

// The process's resident set in kB (VmRSS), or 0 when it cannot be read.
double resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

// One answer per iteration, its tool call under a call id no answer had:
// the id given, the turn's reasoning remembered under it, and (every other
// answer, as with `store` on) the answer saved with its call item. Counters:
// the ids the item index and the reasoning map hold at the end, and the
// resident set's growth from the first answer to the last.
void BM_AnswersWithNewCallIds(benchmark::State& state) {
  SessionStore run;
  std::uint64_t n = 0;
  double before = 0;
  for (auto _ : state) {
    const std::string call_id = "call_" + std::to_string(n);
    benchmark::DoNotOptimize(run.issue_call_id(call_id));
    ChatMessage turn;
    turn.role = "assistant";
    turn.tool_calls.emplace();
    turn.tool_calls->push_back(json::Value{{"id", call_id}, {"type", "function"},
                                           {"function", {{"name", "shell"}, {"arguments", "{}"}}}});
    run.store_turn_reasoning(turn, "thought about " + call_id);
    if (n % 2 == 0) {
      const std::string id = SessionStore::new_id();
      run.save_response_text_unless_cancelled(id, answer_of(id), "completed", {"rs_" + id + "_0", "fc_" + call_id});
    }
    if (n == 0) before = resident_kb();  // the filter and the maps have their first pages
    ++n;
  }
  const morlith::SessionStoreSizes sizes = run.sizes();
  state.counters["indexed_ids"] = static_cast<double>(sizes.indexed_items);
  state.counters["reasoning_ids"] = static_cast<double>(sizes.reasoning);
  state.counters["rss_growth_kB"] = resident_kb() - before;
}
BENCHMARK(BM_AnswersWithNewCallIds)->Iterations(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswersWithNewCallIds)->Iterations(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
