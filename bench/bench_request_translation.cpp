// Translation of a Responses request into the Chat Completions request, on
// a conversation of 200 input items (user and assistant messages, function
// calls and their outputs) with remembered reasoning for half the calls;
// then the same items with ids, as a kept request takes them in (each
// message marked with the items it carries), alone and chained on a
// history that holds the first half.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
