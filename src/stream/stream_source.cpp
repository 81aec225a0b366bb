/*
 * Turns one streamed upstream chat answer, or a cached one, into Responses server-sent events that
 * the server pulls one at a time. StreamSource runs a phase machine: it opens the stream, saves
 * the in-progress response and calls the upstream with retries. It then reads chunks, closes the
 * reasoning and message items, announces the tool calls, runs the allowed local calls, stores the
 * outcome and fills the cache. Each phase queues events in pending_, which next() drains before
 * advancing. ReplaySource walks a shorter step list over a CachedResponse. The factories at the
 * end wrap each source in a shared pointer.
 */
#include "stream/stream_source.hpp"


#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "metrics/metrics.hpp"
#include "stream/chunks.hpp"
#include "stream/events.hpp"
#include "stream/local_calls.hpp"
#include "stream/log.hpp"
#include "token_anomaly/token_tracker.hpp"
#include "types/conversions.hpp"
#include "utils/response_extra.hpp"

namespace morlith {
using stream_detail::logger;

namespace {

namespace asio = boost::asio;

// True once the server has given up on the stream (the client went away):
// whatever the awaited operation reported then is not the upstream's doing.
asio::awaitable<bool> client_gone() {
  auto state = co_await asio::this_coro::cancellation_state;
  // Any kind of cancellation counts, not only a total one.
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Renames the chat usage fields to the Responses names; prompt 10, completion 5 and total 15
// become input_tokens 10, output_tokens 5 and total_tokens 15.
json::Value usage_json(const ChatUsage& u) {
  return {{"input_tokens", u.prompt_tokens}, {"output_tokens", u.completion_tokens}, {"total_tokens", u.total_tokens}};
}

// The same code and message go into the stored failed response in fail(), so the event and the
// store agree.
json::Value failed_event_payload(const std::string& response_id, const std::string& code, const std::string& message) {
  return {{"type", "response.failed"},
          {"response", {{"id", response_id}, {"status", "failed"}, {"error", {{"code", code}, {"message", message}}}}}};
}

// The live stream: opening, upstream call with retries, chunk loop,
// completion. One step of work per pull; events queue up only between
// pulls of one step.
class StreamSource final : public http::EventSource {
 public:
  StreamSource(StreamInputs in, std::shared_ptr<ChatUpstream> upstream, upstream::Backoff backoff)
      : in_(std::move(in)), upstream_(std::move(upstream)), backoff_(std::move(backoff)) {
    // Both ids exist before any item is announced, so every event of an item carries the same id.
    s_.message_id = new_id("msg_");
    s_.reasoning_id = new_id("rsn_");
  }

  asio::awaitable<std::optional<std::string>> next() override {
    // A step may queue nothing (kSaveAndCall, or reads of chunks that yield no event), so
    // advance() repeats until an event is queued or the phase is kEnd. Events queued just before
    // kEnd are still sent before the nullopt.
    while (pending_.empty()) {
      if (phase_ == Phase::kEnd) co_return std::nullopt;
      co_await advance();
    }
    std::string wire = pending_.front().to_wire();
    pending_.pop_front();
    co_return wire;
  }

  // The server stops before the stream has finished: the response fails
  // with "server_shutdown", stored and sent like any other failure.
  std::optional<std::string> on_server_stop() override {
    // There are three cases. A finished stream with nothing left ends quietly. A running or
    // abandoned stream is failed. A finished stream with queued events has them flushed as one
    // string.
    if (phase_ == Phase::kEnd && !abandoned_ && pending_.empty()) return std::nullopt;
    if (phase_ != Phase::kEnd || abandoned_) {
      // Queued events and the upstream reader are dropped first, so the failure event is the only
      // thing sent.
      pending_.clear();
      events_.reset();
      logger().warn("stream ended by server shutdown response_id={}", in_.response_id);
      fail("server_shutdown", "the server is shutting down");
    }
    std::string wire;
    for (const SseEvent& e : pending_) wire += e.to_wire();
    pending_.clear();
    return wire;
  }

 private:
  // The phases run in this order. fail() and abandon() jump straight to kEnd from kSaveAndCall or
  // kRead.
  enum class Phase { kOpen, kSaveAndCall, kRead, kClose, kToolItems, kLocalCalls, kBookkeeping, kCache, kEnd };

  void emit(std::string_view name, json::Value payload) {
    // The number comes from s_.sequence, the counter that is also handed to the chunk handler and
    // the local-call runner, so the numbering runs on across all of them.
    pending_.push_back(event_with_sequence(s_.sequence, name, std::move(payload)));
  }

  asio::awaitable<void> advance() {
    switch (phase_) {
      case Phase::kOpen:
        emit("response.created",
             {{"type", "response.created"},
              {"response", {{"id", in_.response_id}, {"status", "in_progress"}, {"model", in_.model}}}});
        phase_ = Phase::kSaveAndCall;
        break;
      case Phase::kSaveAndCall:
        save_in_progress();
        // call_upstream() sets the next phase itself, to kRead on success or kEnd through fail()
        // or abandon(), so the save is not repeated.
        co_await call_upstream();
        break;
      case Phase::kRead:
        // The phase stays kRead until read_events() reaches the done marker or a failure, so
        // reading spans many pulls.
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
        // The runner hands out its events in batches; an empty batch means it has nothing left to
        // run.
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

  void save_in_progress() {
    // With storing off, nothing is saved before the stream completes.
    if (!in_.store_flag) return;
    json::Value response{{"id", in_.response_id},
                         {"object", "response"},
                         {"status", "in_progress"},
                         {"model", in_.model},
                         {"output", json::Value::array()}};
    merge_response_extra(response, in_.extra);
    // The response is saved with an empty output, so it can be found while the stream is still
    // running.
    in_.store.save_response(in_.response_id, std::move(response));
    in_.store.save_input_items(in_.response_id, in_.input_items);
  }

  void fail(const std::string& code, const std::string& message) {
    // The failed response is saved under the same id as the in-progress one.
    if (in_.store_flag) {
      json::Value response{{"id", in_.response_id},
                           {"object", "response"},
                           {"status", "failed"},
                           {"model", in_.model},
                           {"output", json::Value::array()},
                           {"error", {{"code", code}, {"message", message}}}};
      merge_response_extra(response, in_.extra);
      in_.store.save_response(in_.response_id, std::move(response));
    }
    emit("response.failed", failed_event_payload(in_.response_id, code, message));
    // The failure event stays in pending_ and is still sent by next() before the stream ends.
    phase_ = Phase::kEnd;
  }


  // The upstream call with its retries; ends in kRead or with a failure.
  asio::awaitable<void> call_upstream() {
    // Connection errors and retried statuses share one attempt counter. With max_retries 3 there
    // are at most four sends.
    s_.attempt = 0;
    s_.max_retries = 3;
    backoff_.reset();
    s_.thinking_disabled = false;
    const std::string api_key = in_.api_key ? *in_.api_key : std::string();
    for (;;) {
      // The body is rebuilt from the original request on each attempt. Once thinking is disabled,
      // every later attempt disables it again.
      ChatRequest body = in_.chat_request;
      if (s_.thinking_disabled) {
        body.thinking = json::Value{{"type", "disabled"}};
        body.reasoning_effort.reset();
      }
      ChatAttempt attempt = co_await upstream_->send(in_.url, api_key, body.serialize());
      // A cancelled send ends the stream without a failure event, whatever the attempt reported.
      if (co_await client_gone()) {
        abandon();
        co_return;
      }
      if (attempt.connection_error) {
        const std::string& error = *attempt.connection_error;
        // On the fourth connection error the attempt counter is 3, which is not below max_retries,
        // so the stream fails with code "connection_error".
        if (s_.attempt >= s_.max_retries) {
          logger().error("upstream request failed: {}", error);
          fail("connection_error", error);
          co_return;
        }
        ++s_.attempt;
        logger().warn("upstream connection error (attempt {}/{}), retrying in {}ms: {}", s_.attempt, s_.max_retries,
                     backoff_.next_pause().count(), error);
        co_await backoff_.wait();
        continue;
      }
      // Only a 2xx status hands over the event reader and moves on to reading.
      if (attempt.status >= 200 && attempt.status <= 299) {
        events_ = std::move(attempt.events);
        phase_ = Phase::kRead;
        co_return;
      }
      const unsigned status = attempt.status;
      // A 400 whose body mentions "reasoning_content" is retried with thinking disabled and
      // without a reasoning effort.
      const bool mentions_reasoning =
          status == 400 && attempt.error_body.find("reasoning_content") != std::string::npos;
      bool retry = false;
      // These statuses are retried while attempts remain.
      if (status == 401 || status == 429 || status == 502 || status == 503) {
        retry = s_.attempt < s_.max_retries;
      } else if (mentions_reasoning) {
        // This retry happens at most once, because thinking_disabled stays set; a second such 400
        // fails.
        if (!s_.thinking_disabled && s_.attempt < s_.max_retries) {
          s_.thinking_disabled = true;
          retry = true;
        }
      }
      if (!retry) {
        // Control characters in the error body are escaped in the log only. The failure code is
        // the status as text, for example "400".
        logger().error("upstream {}: {}", status, escape_controls(attempt.error_body));
        fail(std::to_string(status), attempt.error_body);
        co_return;
      }
      ++s_.attempt;
      logger().warn("upstream {} (attempt {}/{}), retrying in {}ms", status, s_.attempt, s_.max_retries,
                    backoff_.next_pause().count());
      co_await backoff_.wait();
    }
  }

  // Reads upstream events until at least one client event is due, or the
  // stream is done or broken.
  asio::awaitable<void> read_events() {
    // One buffer is reused for every chunk and emptied after its events are moved into pending_.
    std::vector<SseEvent> out;
    for (;;) {
      ChatEventReader::Item item = co_await events_->next();
      if (co_await client_gone()) {
        abandon();
        co_return;
      }
      // The upstream stream ending before the done marker counts as incomplete.
      if (std::holds_alternative<ChatEventReader::End>(item)) {
        incomplete();
        co_return;
      }
      if (auto* err = std::get_if<ChatEventReader::Error>(&item)) {
        logger().warn("SSE parse error: {}", err->message);
        // The parse error is kept so that incomplete() reports it instead of the default message.
        s_.stream_error = err->message;
        incomplete();
        co_return;
      }
      // handle_stream_data() updates s_ (text, reasoning, tool calls, usage, done) and appends the
      // client events the chunk yields.
      const ChunkStep step = handle_stream_data(s_, std::get<std::string>(item), out);
      for (auto& e : out) pending_.push_back(std::move(e));
      out.clear();
      if (step == ChunkStep::kDone) {
        events_.reset();  // nothing after the marker is read
        phase_ = Phase::kClose;
        co_return;
      }
      if (step == ChunkStep::kFailed) {
        incomplete();
        co_return;
      }
      // Chunks that yield no event, such as usage-only ones, are read on within the same pull.
      if (!pending_.empty()) co_return;
    }
  }

  // The client went away: nothing more is stored or sent.
  void abandon() {
    events_.reset();
    pending_.clear();
    phase_ = Phase::kEnd;
    // on_server_stop() checks this flag.
    abandoned_ = true;
  }

  void incomplete() {
    events_.reset();
    // The default message is used when the stream simply ran out without a parse error.
    const std::string message = s_.stream_error.value_or("upstream stream ended before [DONE]");
    logger().error("upstream stream incomplete: {}", message);
    fail("stream_incomplete", message);
  }

  // Steps 1-5 of the completion: usage, anomalies, the done events of the
  // reasoning and message items in the order they were announced.
  void close_items() {
    logger().info("\u2191 done {}", format_usage(s_.usage));
    // Anomalies are checked only when usage was reported and a tracker is set. Each anomaly bumps
    // the metric labelled with its name when metrics are set.
    if (s_.usage && in_.tracker) {
      for (std::string_view anomaly : in_.tracker->record(*s_.usage, in_.model, in_.response_id)) {
        if (in_.metrics) in_.metrics->token_anomalies_total().with_label_values(std::string(anomaly)).inc();
      }
    }
    // Indexes are closed in announcement order. The index equal to reasoning_index (once reasoning
    // started) gets the reasoning item and any other index the message item. With reasoning at 0
    // and message at 1, the done events go out for 0 and then 1.
    for (std::uint64_t index = 0; index < s_.items_started(); ++index) {
      json::Value item = s_.reasoning_started && s_.reasoning_index == index
                             ? reasoning_item_json(s_.reasoning_id, s_.reasoning_text)
                             : message_item_json(s_.message_id, s_.assistant_text);
      // Each closed item also goes into output_, which becomes the final response's output.
      output_.push_back(item);
      emit("response.output_item.done",
           {{"type", "response.output_item.done"}, {"output_index", index}, {"item", std::move(item)}});
    }
  }

  // Steps 6-12: every tool call as an output item, before any local call.
  void announce_tool_calls() {
    // Tool calls take the indexes after the started items, in upstream index order because the map
    // is sorted. With two started items and three calls, they take 2, 3 and 4.
    const std::uint64_t first = s_.items_started();
    std::uint64_t n = 0;
    std::vector<std::pair<std::string, McpToolInvocation>> mcp_calls;
    std::vector<std::pair<std::string, ComputerActionInvocation>> computer_calls;
    for (const auto& [upstream_index, call] : s_.tool_calls) {
      const std::uint64_t index = first + n++;
      // A call without an upstream id gets the response id followed by "_" and its output index,
      // for example "_2".
      const std::string call_id = call.id.empty() ? in_.response_id + "_" + std::to_string(index) : call.id;
      ResponseToolCallItem item = response_tool_call_item(call_id, call.name, call.arguments);
      emit("response.output_item.added", {{"type", "response.output_item.added"},
                                          {"output_index", index},
                                          {"item", response_tool_call_json(item, call_id, true)}});
      // The arguments go out as one delta, and only for function calls with non-empty arguments.
      if (item.item_type == "function_call" && !call.arguments.empty()) {
        emit("response.function_call_arguments.delta", {{"type", "response.function_call_arguments.delta"},
                                                        {"item_id", item.id},
                                                        {"output_index", index},
                                                        {"delta", call.arguments}});
      }
      // The completed form is used for the done event, the output and the parsing of local
      // invocations.
      json::Value completed = response_tool_call_json(item, call_id, false);
      emit("response.output_item.done",
           {{"type", "response.output_item.done"}, {"output_index", index}, {"item", completed}});
      if (item.item_type == "mcp_tool_call") {
        // A call whose item does not parse into an invocation is not run but stays in the output.
        if (auto inv = McpToolInvocation::from_response_item(completed)) mcp_calls.emplace_back(call_id, *inv);
      } else if (item.item_type == "computer_call") {
        if (auto inv = ComputerActionInvocation::from_response_item(completed)) {
          computer_calls.emplace_back(call_id, *inv);
        }
      }
      output_.push_back(std::move(completed));
    }
    // The runner numbers its own items from the index after the last tool call.
    local_calls_.emplace(std::move(mcp_calls), std::move(computer_calls), in_.local_policy, in_.executors,
                         first + s_.tool_calls.size());
  }

  ChatMessage assistant_message() const {
    ChatMessage m;
    m.role = "assistant";
    // Content and reasoning are set only when non-empty. Tool calls are all written as "function"
    // calls with their raw argument text.
    if (!s_.assistant_text.empty()) m.content = s_.assistant_text;
    if (!s_.reasoning_text.empty()) m.reasoning_content = s_.reasoning_text;
    if (!s_.tool_calls.empty()) {
      m.tool_calls.emplace();
      for (const auto& [index, call] : s_.tool_calls) {
        m.tool_calls->push_back(json::Value{{"id", call.id},
                                            {"type", "function"},
                                            {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
      }
    }
    return m;
  }

  // Steps 14-23: remember, store, complete.
  void bookkeeping() {
    for (const auto& [index, call] : s_.tool_calls) {
      // Reasoning is remembered per call id; calls without an upstream id are skipped.
      if (!call.id.empty()) in_.store.store_reasoning(call.id, s_.reasoning_text);
    }
    const ChatMessage assistant = assistant_message();
    if (!s_.reasoning_text.empty()) in_.store.store_turn_reasoning(assistant, s_.reasoning_text);
    if (in_.store_flag) {
      // The stored history is the messages sent upstream followed by this assistant message.
      std::vector<ChatMessage> history = in_.chat_messages;
      history.push_back(assistant);
      in_.store.save_with_id(in_.response_id, std::move(history));
    }
    // The local calls' items follow the tool calls in the output.
    for (const auto& item : local_calls_->mcp_items()) output_.push_back(item);
    for (const auto& item : local_calls_->computer_items()) output_.push_back(item);
    // The conversation is saved whenever there is an id, even with storing off.
    if (in_.conversation_id) {
      std::vector<ChatMessage> history = in_.chat_messages;
      history.push_back(assistant);
      in_.store.save_conversation(*in_.conversation_id, std::move(history));
      in_.store.append_conversation_items(*in_.conversation_id, output_);
    }
    json::Value response{{"id", in_.response_id},
                         {"status", "completed"},
                         {"model", in_.model},
                         {"output", output_},
                         {"object", "response"}};
    // Usage appears only when a chunk reported it.
    if (s_.usage) response["usage"] = usage_json(*s_.usage);
    merge_response_extra(response, in_.extra);
    if (in_.store_flag) in_.store.save_response(in_.response_id, response);
    emit("response.completed", {{"type", "response.completed"}, {"response", std::move(response)}});
  }

  // Step 24, on the pull after "response.completed".
  void fill_cache() {
    // A result is cached only when the done marker was seen, storing is on, and both a cache and a
    // key were given.
    if (!s_.done || !in_.store_flag || !in_.cache || !in_.cache_key) return;
    CachedResponse entry;
    entry.text = s_.assistant_text;
    entry.reasoning = s_.reasoning_text;
    for (const auto& [index, call] : s_.tool_calls) {
      entry.tool_calls.push_back(
          CachedToolCall{call.id, call.name == "apply_patch" ? std::string("exec_command") : call.name, call.arguments});
    }
    entry.usage = s_.usage;
    // The time of caching is kept with the entry.
    entry.stored_at = unix_now_secs();
    in_.cache->insert(*in_.cache_key, std::move(entry));
  }

  StreamInputs in_;
  std::shared_ptr<ChatUpstream> upstream_;
  upstream::Backoff backoff_;
  StreamState s_;
  Phase phase_ = Phase::kOpen;
  // Events waiting to be pulled, filled by one advance step at a time.
  std::deque<SseEvent> pending_;
  // Set on a 2xx answer and reset on the done marker, on any failure and on abandonment.
  std::unique_ptr<ChatEventReader> events_;
  // Created in kToolItems and used in kLocalCalls and kBookkeeping.
  std::optional<LocalCallRunner> local_calls_;
  std::vector<json::Value> output_;
  bool abandoned_ = false;  // ended because the server gave up on the stream
};

// The replay of a cached result: the same events as a live stream, every
// item in one piece, tool calls announced but never run.
class ReplaySource final : public http::EventSource {
 public:
  explicit ReplaySource(ReplayInputs in) : in_(std::move(in)) {
    // A replay gets fresh item ids instead of reusing those of the cached answer.
    message_id_ = new_id("msg_");
    reasoning_id_ = new_id("rsn_");
  }

  asio::awaitable<std::optional<std::string>> next() override {
    // Each step runs only once the events of the step before are all taken. Pulls go: created; the
    // item events one per pull; completed; then a pull that logs the replay and returns nullopt.
    if (pending_.empty() && step_ == Step::kItems) build_items();
    if (pending_.empty() && step_ == Step::kComplete) complete();
    if (pending_.empty() && step_ == Step::kLog) {
      logger().info("request cache: replayed (text={}b reasoning={}b tools={})", in_.entry.text.size(),
                   in_.entry.reasoning.size(), in_.entry.tool_calls.size());
      step_ = Step::kEnd;
    }
    if (pending_.empty()) {
      if (step_ == Step::kCreated) {
        emit("response.created",
             {{"type", "response.created"},
              {"response", {{"id", in_.response_id}, {"status", "in_progress"}, {"model", in_.model}}}});
        step_ = Step::kItems;
      } else {
        co_return std::nullopt;
      }
    }
    std::string wire = pending_.front().to_wire();
    pending_.pop_front();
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
    // A replay saves only the input items up front and no in-progress response.
    if (in_.store_flag) in_.store.save_input_items(in_.response_id, in_.input_items);
    const CachedResponse& e = in_.entry;
    std::uint64_t i = 0;
    json::Value& output = output_;
    // Reasoning is replayed only when cached, as a "reasoning_summary" item whose whole text is
    // one delta.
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
    // A message item is sent when there is text or when there are no tool calls, so an empty
    // cached answer still yields a message with an empty delta.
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
      const std::string call_id = call.id.empty() ? in_.response_id + "_" + std::to_string(i) : call.id;
      ResponseToolCallItem item = response_tool_call_item(call_id, call.name, call.arguments);
      added(i, response_tool_call_json(item, call_id, true));
      if (item.item_type == "function_call" && !call.arguments.empty()) {
        emit("response.function_call_arguments.delta", {{"type", "response.function_call_arguments.delta"},
                                                        {"item_id", item.id},
                                                        {"output_index", i},
                                                        {"delta", call.arguments}});
      }
      json::Value completed = response_tool_call_json(item, call_id, false);
      done(i++, completed);
      output.push_back(std::move(completed));
    }
    step_ = Step::kComplete;
  }

  // The final object, saved and sent once every item event was taken.
  void complete() {
    json::Value response{
        {"id", in_.response_id}, {"status", "completed"}, {"model", in_.model}, {"output", std::move(output_)}};
    if (in_.entry.usage) response["usage"] = usage_json(*in_.entry.usage);
    response["object"] = "response";
    merge_response_extra(response, in_.extra);
    if (in_.store_flag) in_.store.save_response(in_.response_id, response);
    emit("response.completed", {{"type", "response.completed"}, {"response", std::move(response)}});
    step_ = Step::kLog;
  }

  ReplayInputs in_;
  json::Value output_ = json::Value::array();
  std::string message_id_;
  std::string reasoning_id_;
  std::uint32_t sequence_ = 0;
  Step step_ = Step::kCreated;
  std::deque<SseEvent> pending_;
};

}  // namespace

http::EventSourcePtr make_replay_source(ReplayInputs inputs) {
  // Returns a ReplaySource that yields no event until its first pull.
  return std::make_shared<ReplaySource>(std::move(inputs));
}

// Wraps the replay source as an event-stream response.
http::Response translate_cached(ReplayInputs inputs) { return http::event_stream(make_replay_source(std::move(inputs))); }

http::EventSourcePtr make_stream_source(StreamInputs inputs, std::shared_ptr<ChatUpstream> upstream,
                                        upstream::Backoff backoff) {
  // Returns a StreamSource that does no work until its first pull.
  return std::make_shared<StreamSource>(std::move(inputs), std::move(upstream), std::move(backoff));
}

}  // namespace morlith
