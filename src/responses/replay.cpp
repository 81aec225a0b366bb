#include "responses/replay.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "responses/log.hpp"
#include "responses/object.hpp"
#include "responses/recorder.hpp"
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
      : services_(std::move(services)), ctx_(std::move(ctx)), rec_(services_, ctx_, stream_logger()),
        entry_(std::move(entry)) {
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
        events().created(write_response(rec_.object("in_progress"), ctx_.echo));
        step_ = Step::kItems;
      } else {
        co_return std::nullopt;
      }
    }
    // The events of one step go out in one write.
    co_return take_wire(pending_);
  }

 private:
  enum class Step { kCreated, kItems, kComplete, kLog, kEnd };

  EventWriter events() { return EventWriter(sequence_, pending_); }

  // The item events after "response.created"; they go out on one pull.
  // The results of a local search lead the output and are announced first.
  void build_items() {
    rec_.save_input_items();
    const CachedResponse& e = entry_;
    EventWriter w = events();
    const std::vector<json::Value>& prefix = ctx_.echo.prefix_items;
    std::uint64_t i = 0;
    for (const json::Value& item : prefix) w.finished_item(i++, item);
    if (!e.reasoning.empty()) {
      w.reasoning_added(i, reasoning_id_);
      w.reasoning_delta(i, reasoning_id_, e.reasoning);
      output_.push_back(w.reasoning_done(i++, reasoning_id_, e.reasoning));
    }
    if (!e.text.empty() || e.tool_calls.empty()) {
      w.message_added(i, message_id_);
      w.text_delta(i, message_id_, e.text);
      output_.push_back(w.message_done(i++, message_id_, e.text));
    }
    translate::CallNamer calls = rec_.call_namer();
    for (std::size_t k = 0; k < e.tool_calls.size(); ++k) {
      const CachedToolCall& call = e.tool_calls[k];
      ResponsesOutputItem item = translate::tool_call_item(call.id, call.name, call.arguments, translate::kStreamedCalls);
      // A function call past the request's limit is kept back, as a live
      // stream keeps it.
      if (!tool_limit_.admit(item.type)) continue;
      // The call's id as a live stream gives it: the cached answer's own
      // ids are its first answer's, so this one gets ids of its own.
      const std::string call_id = calls.name(call.id, i - prefix.size());
      if (call_id != call.id) {
        item = translate::tool_call_item(call_id, call.name, call.arguments, translate::kStreamedCalls);
      }
      announced_call_ids_[k] = call_id;
      output_.push_back(w.tool_call(i++, item));
    }
    step_ = Step::kComplete;
  }

  // The turn's history as a live answer leaves it, then the final object,
  // saved and sent once every item event was taken.
  void complete() {
    ChatMessage assistant = streamed_assistant(entry_.text, entry_.reasoning);
    // The calls named as the replay announced them.
    for (std::size_t k = 0; k < entry_.tool_calls.size(); ++k) {
      const CachedToolCall& call = entry_.tool_calls[k];
      const auto announced = announced_call_ids_.find(k);
      add_tool_call(assistant, announced != announced_call_ids_.end() ? announced->second : call.id, call.name,
                    call.arguments);
    }
    rec_.turn(std::move(ctx_.chat.messages), assistant, output_);
    ResponseObject completed = rec_.object("completed");
    completed.output = std::move(output_);
    completed.cut_at_tool_limit = tool_limit_.cut();
    if (entry_.usage) completed.usage = ResponsesUsage::of(*entry_.usage);
    const std::string text = rec_.finish(completed);
    events().finished(completed.status, text);
    step_ = Step::kLog;
  }

  std::shared_ptr<const Services> services_;
  Context ctx_;
  Recorder rec_;
  CachedResponse entry_;
  std::vector<json::Value> output_;
  ToolCallLimit tool_limit_{ctx_.echo.max_tool_calls};
  std::map<std::size_t, std::string> announced_call_ids_;  // by the call's place in the entry
  std::string message_id_;
  std::string reasoning_id_;
  std::uint32_t sequence_ = 0;
  Step step_ = Step::kCreated;
  std::vector<SseEvent> pending_;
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
