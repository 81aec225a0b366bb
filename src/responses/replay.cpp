#include "responses/replay.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "responses/log.hpp"
#include "responses/object.hpp"
#include "responses/recorder.hpp"
#include "responses/streamed_calls.hpp"
#include "stream/events.hpp"
#include "translate/item_ids.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

// The replay of a cached result: the same events as a live stream, every
// item in one piece, the local calls' outputs as the live answer gave them.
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
    const std::size_t before = output_.size();
    calls_.announce(e.tool_calls, w, i, prefix.size(), output_);
    // What the live answer's local calls gave, after every call.
    calls_.replay_outputs(e.local_outputs, w, i + (output_.size() - before), output_);
    step_ = Step::kComplete;
  }

  // The turn's history as a live answer leaves it, then the final object,
  // saved and sent once every item event was taken.
  void complete() {
    calls_.write_turn(std::move(ctx_.chat.messages), entry_.text, entry_.reasoning, output_);
    ResponseObject completed = rec_.object("completed");
    completed.output = std::move(output_);
    completed.cut_at_tool_limit = calls_.cut();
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
  StreamedCalls calls_{ctx_, rec_};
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
