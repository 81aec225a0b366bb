// Translation of a Responses request into the Chat Completions request, on
// a conversation of 200 input items (user and assistant messages, function
// calls and their outputs) with remembered reasoning for half the calls;
// then the same items with ids, as a kept request takes them in (each
// message marked with the items it carries), alone and chained on a
// history that holds the first half; and the way in on long lists whose
// ids repeat against lists of distinct ids.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/session_store.hpp"
#include "translate/input_entry.hpp"
#include "translate/request.hpp"

namespace {

using morlith::ResponsesRequest;
using morlith::SessionStore;
using morlith::json::Value;

ResponsesRequest conversation(int items) {
  ResponsesRequest req;
  req.model = "gpt-x";
  req.instructions = "You are a careful coding assistant. Answer briefly.";
  req.stream = true;
  req.reasoning = morlith::ReasoningConfig{"high", std::nullopt};
  req.tools = morlith::RequestTools(std::vector<Value>{
      Value{{"type", "function"},
            {"name", "exec_command"},
            {"description", "Run a shell command"},
            {"parameters", {{"type", "object"}, {"properties", {{"cmd", {{"type", "string"}}}}}}}},
      Value{{"type", "web_search"}}});
  auto& list = req.input.items();
  for (int i = 0; list.size() < static_cast<size_t>(items); ++i) {
    const std::string n = std::to_string(i);
    list.push_back(Value{{"type", "message"},
                         {"role", "user"},
                         {"content", Value::array({Value{{"type", "input_text"},
                                                         {"text", "Please look at file src/module_" + n +
                                                                      ".cpp and tell me what the function does."}}})}});
    list.push_back(Value{{"type", "function_call"},
                         {"call_id", "call_" + n},
                         {"name", "exec_command"},
                         {"arguments", R"({"cmd":"sed -n 1,80p src/module_)" + n + R"(.cpp"})"}});
    list.push_back(Value{{"type", "function_call_output"},
                         {"call_id", "call_" + n},
                         {"output", std::string(600, 'x') + " // end of module " + n}});
    list.push_back(Value{{"type", "message"},
                         {"role", "assistant"},
                         {"content", Value::array({Value{{"type", "output_text"},
                                                         {"text", "The function in module " + n +
                                                                      " parses its arguments and returns early."}}})}});
  }
  return req;
}

void BM_ToChatRequest200Items(benchmark::State& state) {
  const ResponsesRequest req = conversation(200);
  SessionStore store;
  for (int i = 0; i < 50; i += 2) store.store_reasoning("call_" + std::to_string(i), "thinking about call " + std::to_string(i));
  const morlith::ModelMap models = {{"gpt-x", "upstream-x"}};
  for (auto _ : state) {
    morlith::translate::ChatTranslation t = morlith::translate::to_chat_request(req, {}, store, models, false);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ToChatRequest200Items);

void BM_ToChatRequestAndKey200Items(benchmark::State& state) {
  const ResponsesRequest req = conversation(200);
  SessionStore store;
  const morlith::ModelMap models;
  for (auto _ : state) {
    morlith::translate::ChatTranslation t = morlith::translate::to_chat_request(req, {}, store, models, false);
    std::string body = t.request.serialize();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_ToChatRequestAndKey200Items);

// The conversation with an id on every item, as a client sends back the
// items it was given.
ResponsesRequest with_ids(int items) {
  ResponsesRequest req = conversation(items);
  int n = 0;
  for (Value& item : req.input.items()) item["id"] = "item_" + std::to_string(n++);
  return req;
}

// A kept request's input: the one-id check of the way in (references and
// compaction items aside), then the translation with the marks, which
// leaves out what the history holds.
morlith::translate::ChatTranslation take_kept(const ResponsesRequest& req, std::vector<morlith::ChatMessage> history,
                                              const SessionStore& store) {
  benchmark::DoNotOptimize(morlith::translate::repeated_ids(req.input.items()));
  morlith::translate::InputIds ids;
  ids.mark = true;
  return morlith::translate::to_chat_request(req, std::move(history), store, {}, false, ids);
}

// Argument: the items of the conversation's start that the history holds
// (0: a request that continues none; 100: all 200 items sent on a chain
// whose history holds the first 100).
void BM_KeptRequest200ItemsWithIds(benchmark::State& state) {
  const ResponsesRequest req = with_ids(200);
  SessionStore store;
  std::vector<morlith::ChatMessage> history;
  if (state.range(0) > 0) history = take_kept(with_ids(static_cast<int>(state.range(0))), {}, store).request.messages;
  for (auto _ : state) {
    morlith::translate::ChatTranslation t = take_kept(req, history, store);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_KeptRequest200ItemsWithIds)->Arg(0)->Arg(100);

// The way in (translate::take_input_items()) on a list of user messages
// with ids. Arguments: the number of messages, and whether each is sent
// twice under its id (the copies dropped) rather than once more under an
// id of its own. Both lists have the same length; each iteration takes a
// fresh copy of the list in, which both pay alike.
void BM_TakeInputItems(benchmark::State& state) {
  const auto messages = static_cast<int>(state.range(0));
  const bool repeated = state.range(1) != 0;
  std::vector<Value> items;
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = 0; i < messages; ++i) {
      const std::string id = "msg_" + std::to_string(repeated || copy == 0 ? i : messages + i);
      items.push_back(Value{{"id", id},
                            {"type", "message"},
                            {"role", "user"},
                            {"content", "Message " + std::to_string(i) + ": please look at src/module_" +
                                            std::to_string(i) + ".cpp and the tests beside it."}});
    }
  }
  const SessionStore store;
  for (auto _ : state) {
    std::vector<Value> taken = items;
    if (!morlith::translate::take_input_items(taken, store)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_TakeInputItems)
    ->ArgNames({"messages", "repeated"})
    ->ArgsProduct({{1000, 4000, 16000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
