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
using morlith::SessionStore;
namespace json = morlith::json;

// A short user turn, as the input items and the history hold it.
std::vector<json::Value> input_items() {
  json::Value part = json::Value::object();
  part["type"] = "input_text";
  part["text"] = "Say hello";
  json::Value item = json::Value::object();
  item["type"] = "message";
  item["role"] = "user";
  item["id"] = "item_0123456789abcdef0123456789abcdef";
  item["content"] = json::Value::array({part});
  return {item};
}

SessionStore& store() {
  static SessionStore s;
  return s;
}

void BM_SaveStoredRequest(benchmark::State& state) {
  const std::string answer(1300, 'x');
  for (auto _ : state) {
    const std::string id = SessionStore::new_id();
    auto items = std::make_shared<const std::vector<json::Value>>(input_items());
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
