// The session store's work for one stored request: its input items, its
// history and its answer saved under a new id, and, once the store holds
// its cap, the oldest request's entries evicted. Run on one thread and on
// as many as the lanes, which all save into the one store; linked with the
// gateway's allocator.
#include <benchmark/benchmark.h>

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

void BM_SaveStoredRequest(benchmark::State& state) {
  const std::string answer(1300, 'x');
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
    store().save_response_text_unless_cancelled(id, answer, "completed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveStoredRequest)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
