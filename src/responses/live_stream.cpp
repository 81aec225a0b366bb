#include "responses/live_stream.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>

#include "json/access.hpp"
#include "json/writer.hpp"
#include "responses/local_calls.hpp"
#include "responses/log.hpp"
#include "responses/object.hpp"
#include "responses/recorder.hpp"
#include "responses/streamed_calls.hpp"
#include "stream/chunks.hpp"
#include "stream/events.hpp"
#include "translate/item_ids.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

// True once the server has given up on the stream (the client went away):
// whatever the awaited operation reported then is not the upstream's doing.
asio::awaitable<bool> client_gone() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The live stream: opening, upstream call with retries, chunk loop,
// completion. One step of work per pull; events queue up only between
// pulls of one step.
class StreamSource final : public http::EventSource {
 public:
  StreamSource(std::shared_ptr<const Services> services, Context ctx, std::shared_ptr<ChatUpstream> upstream)
      : services_(std::move(services)),
        ctx_(std::move(ctx)),
        rec_(services_, ctx_, stream_logger()),
        upstream_(std::move(upstream)) {
    if (ctx_.echo.store) running_.emplace(services_->live_streams, ctx_.response_id);
    using translate::ItemIds;
    using translate::ItemKind;
    s_.message_id = translate::output_item_id(ItemKind::kMessage, ItemIds::kRandom, ctx_.response_id, 0);
    s_.reasoning_id = translate::output_item_id(ItemKind::kReasoning, ItemIds::kRandom, ctx_.response_id, 0);
    s_.first_index = ctx_.echo.prefix_items.size();
  }

  // However the stream ends without its answer (the client went away
  // during a wait or a write, the source failed), its turn's question stays
  // in the histories, for a turn chained on it, and its stored response is
  // left finished before the stream stops counting as running.
  ~StreamSource() override {
    if (!settled_) rec_.unfinished_turn(std::move(ctx_.chat.messages));
    settle_unfinished();
  }

  asio::awaitable<std::optional<std::string>> next() override {
    while (pending_.empty()) {
      if (phase_ == Phase::kEnd) co_return std::nullopt;
      // Between upstream events the stream waits here, holding none of the
      // readers' coroutine frames.
      if (phase_ == Phase::kRead && events_ && !events_->ready()) co_await events_->wait();
      co_await advance();
    }
    // The events of one step go out in one write: at the end of an answer
    // that is the closing items and "response.completed".
    co_return take_wire(pending_);
  }

  // The server stops before the stream has finished: the response fails
  // ("the server is shutting down"), stored and sent like any other
  // failure.
  std::optional<std::string> on_server_stop() override {
    if (phase_ == Phase::kEnd && !abandoned_ && pending_.empty()) return std::nullopt;
    if (phase_ != Phase::kEnd || abandoned_) {
      pending_.clear();
      events_.reset();
      stream_logger().warn("stream ended by server shutdown response_id={}", ctx_.response_id);
      fail(Ending::shut_down());
    }
    return take_wire(pending_);
  }

 private:
  enum class Phase { kOpen, kCall, kRead, kClose, kToolItems, kLocalCalls, kBookkeeping, kCache, kEnd };

  EventWriter events() { return EventWriter(s_.sequence, pending_); }

  asio::awaitable<void> advance() {
    switch (phase_) {
      case Phase::kOpen: {
        // Stored before the client learns the id.
        const ResponseObject started = rec_.object("in_progress");
        const std::string text = write_response(started, ctx_.echo);
        save_in_progress(text, started);
        EventWriter w = events();
        w.created(text);
        // The results of a local search lead the output: announced first.
        const std::vector<json::Value>& prefix = ctx_.echo.prefix_items;
        for (std::size_t i = 0; i < prefix.size(); ++i) w.finished_item(i, prefix[i]);
        phase_ = Phase::kCall;
        break;
      }
      case Phase::kCall:
        co_await call_upstream();
        break;
      case Phase::kRead:
        co_await read_events();
        break;
      case Phase::kClose:
        close_items();
        phase_ = Phase::kToolItems;
        break;
      case Phase::kToolItems:
        announce_tool_calls();
        phase_ = Phase::kLocalCalls;
        break;
      case Phase::kLocalCalls: {
        auto events = co_await local_calls_->next(s_.sequence);
        if (events.empty()) {
          phase_ = Phase::kBookkeeping;
        } else {
          for (auto& e : events) pending_.push_back(std::move(e));
        }
        break;
      }
      case Phase::kBookkeeping:
        bookkeeping();
        phase_ = Phase::kCache;
        break;
      case Phase::kCache:
        fill_cache();
        phase_ = Phase::kEnd;
        break;
      case Phase::kEnd:
        break;
    }
  }

  void save_in_progress(const std::string& text, const ResponseObject& started) {
    if (!ctx_.echo.store) return;
    rec_.save_text(text, started);
    opened_ = true;
    // Every later save only replaces what is stored: a response deleted
    // while it streams stays deleted.
    rec_.only_while_stored();
    rec_.save_input_items();
  }

  void fail(const Ending& ending) {
    events().failed(rec_.ended(ending));
    settled_ = true;
    phase_ = Phase::kEnd;
  }

  // A stored response left "in_progress" (the stream ended before it had
  // saved an outcome) becomes "incomplete", as a dropped client's response
  // is recorded elsewhere too: its output as stored, no completion time,
  // no reason (the reasons typed clients know name the output's limits).
  // One atomic step on the stored object, so a status set meanwhile by
  // someone else stays, and a response deleted meanwhile stays deleted.
  void settle_unfinished() noexcept {
    if (!opened_ || settled_) return;
    try {
      (void)settle_stored(*services_->session_store, ctx_.response_id, Ending::incomplete());
    } catch (...) {
      // Out of memory while the stream goes: the object stays as it was.
    }
  }

  // The upstream call with its retries; ends in kRead or with a failure.
  asio::awaitable<void> call_upstream() {
    attempt_ = 0;
    backoff_.reset();
    thinking_disabled_ = false;
    for (;;) {
      std::string body;
      if (thinking_disabled_) {
        // A retry without thinking: a copy of the request with it turned off.
        ChatRequest without = ctx_.chat;
        without.thinking = json::Value{{"type", "disabled"}};
        without.reasoning_effort.reset();
        body = without.serialize();
      } else if (ctx_.chat_body) {
        body = std::move(*ctx_.chat_body);
        ctx_.chat_body.reset();
      } else {
        body = ctx_.chat.serialize();
      }
      ChatAttempt attempt = co_await upstream_->send(ctx_.route.url, ctx_.api_key(), std::move(body));
      if (co_await client_gone()) {
        abandon();
        co_return;
      }
      if (!attempt.send_error && attempt.status >= 200 && attempt.status <= 299) {
        events_ = std::move(attempt.events);
        phase_ = Phase::kRead;
        // No further call follows; the messages are needed only for the
        // history of a stored response or a conversation. Without one the
        // stream lets the chat request go (a coding agent's holds the whole
        // conversation so far).
        if (!ctx_.echo.store && !ctx_.echo.conversation_id) ctx_.chat = ChatRequest();
        co_return;
      }
      const AfterAttempt next = after_attempt(attempt, attempt_, thinking_disabled_);
      if (next == AfterAttempt::kFail) {
        if (attempt.send_error) {
          stream_logger().error("upstream request failed: {}", attempt.send_error->message);
          fail(Ending::failed(server_error(std::move(attempt.send_error->message))));
        } else {
          stream_logger().error("upstream {}: {}", attempt.status, escape_controls(attempt.error_body));
          fail(Ending::failed(upstream_status_error(attempt.status, attempt.error_body)));
        }
        co_return;
      }
      if (next == AfterAttempt::kRetryWithoutThinking) thinking_disabled_ = true;
      ++attempt_;
      if (attempt.send_error) {
        stream_logger().warn("upstream connection error (attempt {}/{}), retrying in {}ms: {}", attempt_,
                             kMaxStreamRetries, backoff_.next_pause().count(), attempt.send_error->message);
      } else {
        stream_logger().warn("upstream {} (attempt {}/{}), retrying in {}ms", attempt.status, attempt_,
                             kMaxStreamRetries, backoff_.next_pause().count());
      }
      co_await backoff_.wait();
    }
  }

  // Reads upstream events until at least one client event is due, or the
  // stream is done or broken.
  asio::awaitable<void> read_events() {
    for (;;) {
      ChatEventReader::Item item = co_await events_->next();
      if (co_await client_gone()) {
        abandon();
        co_return;
      }
      if (std::holds_alternative<ChatEventReader::End>(item)) {
        incomplete();
        co_return;
      }
      if (auto* err = std::get_if<ChatEventReader::Error>(&item)) {
        stream_logger().warn("SSE parse error: {}", err->message);
        s_.stream_error = err->message;
        incomplete();
        co_return;
      }
      const ChunkStep step = handle_stream_data(s_, std::get<std::string>(item), pending_);
      if (step == ChunkStep::kDone) {
        events_.reset();  // nothing after the marker is read
        phase_ = Phase::kClose;
        co_return;
      }
      if (step == ChunkStep::kFailed) {
        incomplete();
        co_return;
      }
      if (!pending_.empty()) co_return;
    }
  }

  // The client went away: nothing more is sent (the stored response is
  // settled as the stream goes).
  void abandon() {
    events_.reset();
    pending_.clear();
    phase_ = Phase::kEnd;
    abandoned_ = true;
  }

  void incomplete() {
    events_.reset();
    const std::string message = s_.stream_error.value_or("upstream stream ended before [DONE]");
    stream_logger().error("upstream stream incomplete: {}", message);
    fail(Ending::failed(server_error(message)));
  }

  // The completion opens with the usage (and its anomalies) and the closing
  // events of the items still open (stream/chunks.hpp).
  void close_items() {
    rec_.usage(s_.usage);
    for (json::Value& item : close_stream_items(s_, pending_)) output_.push_back(std::move(item));
  }

  // Every tool call as an output item, before any local call.
  void announce_tool_calls() {
    std::vector<CachedToolCall> calls;
    calls.reserve(s_.tool_calls.size());
    for (auto& [index, call] : s_.tool_calls) {
      calls.push_back(CachedToolCall{std::move(call.id), std::move(call.name), std::move(call).take_arguments()});
    }
    EventWriter w = events();
    const std::uint64_t first = s_.items_started();
    const std::size_t before = output_.size();
    calls_.announce(std::move(calls), w, first, s_.first_index, output_);
    local_calls_ = calls_.local_calls(*services_, first + (output_.size() - before));
  }

  // Remember, store, complete. The conversation receives the output items
  // as the stream announced them: without the prefix items.
  void bookkeeping() {
    for (const auto& item : local_calls_->mcp_items()) output_.push_back(item);
    for (const auto& item : local_calls_->computer_items()) output_.push_back(item);
    // The stream is over: the request's messages move into the history, the
    // local calls' outputs after the answer.
    calls_.write_turn(std::move(ctx_.chat.messages), s_.assistant_text, s_.reasoning_text, output_);
    rec_.conversation_items(output_);
    ResponseObject completed = rec_.object("completed");
    completed.output = std::move(output_);
    completed.cut_at_tool_limit = calls_.cut();
    if (s_.usage) completed.usage = ResponsesUsage::of(*s_.usage);
    const std::string text = rec_.finish(completed);
    settled_ = true;
    events().finished(completed.status, text);
  }

  // On the pull after "response.completed".
  void fill_cache() {
    if (!s_.done) return;
    auto entry = calls_.cache_entry(std::move(s_.assistant_text), std::move(s_.reasoning_text), s_.usage);
    if (entry) rec_.fill_cache(std::move(*entry));
  }

  std::shared_ptr<const Services> services_;
  Context ctx_;
  Recorder rec_;
  std::shared_ptr<ChatUpstream> upstream_;
  StreamState s_;
  Phase phase_ = Phase::kOpen;
  std::vector<SseEvent> pending_;  // the events of one step, all sent on one pull
  std::unique_ptr<ChatEventReader> events_;
  std::unique_ptr<LocalCallRunner> local_calls_;  // only once local calls are due
  std::vector<json::Value> output_;
  StreamedCalls calls_{ctx_, rec_};
  bool abandoned_ = false;  // ended because the server gave up on the stream
  bool opened_ = false;     // the response is stored "in_progress"
  bool settled_ = false;    // its outcome is saved (or tried: not over "cancelled")
  // Retry state of the upstream call.
  std::int32_t attempt_ = 0;
  upstream::Backoff backoff_{services_->retry_wait};
  bool thinking_disabled_ = false;
  // The stored response counts as answered while the stream lives (made
  // only with `store`). Its place among the members does not matter for
  // the order that counts: every member goes after the destructor's body,
  // so the response is settled before it stops counting as answered (the
  // registration holds its own share of the table). As the last member it
  // is the first of them to go.
  std::optional<LiveStreams::Registration> running_;
};

}  // namespace

http::EventSourcePtr make_stream_source(std::shared_ptr<const Services> services, Context ctx,
                                        std::shared_ptr<ChatUpstream> upstream) {
  return std::make_shared<StreamSource>(std::move(services), std::move(ctx), std::move(upstream));
}

http::Response translate_stream(std::shared_ptr<const Services> services, Context ctx) {
  auto upstream = make_chat_upstream(services->http_client);
  return http::event_stream(make_stream_source(std::move(services), std::move(ctx), std::move(upstream)));
}

}  // namespace morlith::responses
