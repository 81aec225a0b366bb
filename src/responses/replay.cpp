#include "responses/replay.hpp"

#include <deque>
#include <string>
#include <utility>

#include "responses/extra.hpp"
#include "responses/log.hpp"
#include "responses/object.hpp"
#include "responses/recorder.hpp"
#include "stream/chunks.hpp"
#include "stream/events.hpp"
#include "translate/item_ids.hpp"
#include "translate/tool_call_item.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

// The replay of a cached result: the same events as a live stream, every
// item in one piece, tool calls announced but never run.
class ReplaySource final : public http::EventSource {
 public:
  ReplaySource(std::shared_ptr<const Services> services, Context ctx, CachedResponse entry)
      : ctx_(std::move(ctx)), rec_(std::move(services), ctx_, stream_logger()), entry_(std::move(entry)) {
    using translate::ItemIds;
    using translate::ItemKind;
    message_id_ = translate::output_item_id(ItemKind::kMessage, ItemIds::kRandom, ctx_.response_id, 0);
    reasoning_id_ = translate::output_item_id(ItemKind::kReasoning, ItemIds::kRandom, ctx_.response_id, 0);
  }

  asio::awaitable<std::optional<std::string>> next() override {
    if (pending_.empty() && step_ == Step::kItems) build_items();
    if (pending_.empty() && step_ == Step::kComplete) complete();
    if (pending_.empty() && step_ == Step::kLog) {
      stream_logger().info("request cache: replayed (text={}b reasoning={}b tools={})", entry_.text.size(),
                           entry_.reasoning.size(), entry_.tool_calls.size());
      step_ = Step::kEnd;
    }
    if (pending_.empty()) {
      if (step_ == Step::kCreated) {
        emit("response.created", {{"type", "response.created"}, {"response", created_response(ctx_)}});
        step_ = Step::kItems;
      } else {
        co_return std::nullopt;
      }
    }
    // The events of one step go out in one write.
    std::string wire;
    for (; !pending_.empty(); pending_.pop_front()) wire += pending_.front().to_wire();
    co_return wire;
  }

 private:
  enum class Step { kCreated, kItems, kComplete, kLog, kEnd };

  void emit(std::string_view name, json::Value payload) {
    pending_.push_back(event_with_sequence(sequence_, name, std::move(payload)));
  }

  void added(std::uint64_t i, json::Value item) {
    emit("response.output_item.added",
         {{"type", "response.output_item.added"}, {"output_index", i}, {"item", std::move(item)}});
  }
  void done(std::uint64_t i, const json::Value& item) {
    emit("response.output_item.done", {{"type", "response.output_item.done"}, {"output_index", i}, {"item", item}});
  }

  // The item events after "response.created"; they go out one per pull.
  void build_items() {
    rec_.save_input_items();
    const CachedResponse& e = entry_;
    std::uint64_t i = 0;
    json::Value& output = output_;
    if (!e.reasoning.empty()) {
      added(i, {{"type", "reasoning_summary"}, {"id", reasoning_id_}, {"status", "in_progress"}, {"summary_index", 0}});
      emit("response.reasoning_summary_text.delta", {{"type", "response.reasoning_summary_text.delta"},
                                                      {"item_id", reasoning_id_},
                                                      {"output_index", i},
                                                      {"content_index", 0},
                                                      {"delta", e.reasoning}});
      json::Value item = reasoning_item_json(reasoning_id_, e.reasoning);
      done(i++, item);
      output.push_back(std::move(item));
    }
    if (!e.text.empty() || e.tool_calls.empty()) {
      added(i, {{"type", "message"},
                {"id", message_id_},
                {"role", "assistant"},
                {"status", "in_progress"},
                {"content", json::Value::array()}});
      emit("response.output_text.delta", {{"type", "response.output_text.delta"},
                                          {"item_id", message_id_},
                                          {"output_index", i},
                                          {"content_index", 0},
                                          {"delta", e.text}});
      json::Value item = message_item_json(message_id_, e.text);
      done(i++, item);
      output.push_back(std::move(item));
    }
    for (const CachedToolCall& call : e.tool_calls) {
      // A call cached without an id gets the id a live stream gives it.
      const std::string call_id = call.id.empty() ? ctx_.response_id + "_" + std::to_string(i) : call.id;
      ResponsesOutputItem item = translate::tool_call_item(call_id, call.name, call.arguments, translate::kStreamedCalls);
      added(i, response_tool_call_json(item, true));
      if (item.type == "function_call" && !call.arguments.empty()) {
        emit("response.function_call_arguments.delta", {{"type", "response.function_call_arguments.delta"},
                                                        {"item_id", *item.id},
                                                        {"output_index", i},
                                                        {"delta", call.arguments}});
      }
      json::Value completed = response_tool_call_json(item, false);
      done(i++, completed);
      output.push_back(std::move(completed));
    }
    step_ = Step::kComplete;
  }

  // The final object, saved and sent once every item event was taken.
  // The extra object goes into the text as it stands, its tools as the text
  // they share.
  void complete() {
    const json::Value extra = std::exchange(ctx_.extra, json::Value());  // not merged as a tree below
    json::Value response = response_object(ctx_, "completed", std::move(output_), entry_.usage);
    const std::string text = merged_response_text(response, extra, ctx_.echo_tools);
    rec_.save(response, text);
    pending_.push_back(event_with_response(sequence_, "response.completed", text));
    step_ = Step::kLog;
  }

  Context ctx_;
  Recorder rec_;
  CachedResponse entry_;
  json::Value output_ = json::Value::array();
  std::string message_id_;
  std::string reasoning_id_;
  std::uint32_t sequence_ = 0;
  Step step_ = Step::kCreated;
  std::deque<SseEvent> pending_;
};

}  // namespace

http::EventSourcePtr make_replay_source(std::shared_ptr<const Services> services, Context ctx,
                                        CachedResponse entry) {
  return std::make_shared<ReplaySource>(std::move(services), std::move(ctx), std::move(entry));
}

http::Response translate_cached(std::shared_ptr<const Services> services, Context ctx, CachedResponse entry) {
  return http::event_stream(make_replay_source(std::move(services), std::move(ctx), std::move(entry)));
}

}  // namespace morlith::responses
