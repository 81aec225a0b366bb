// File: responses/recorder.hpp
//
// Recorder: the one place where a runner (blocking, background, live
// stream, cache replay, image description) makes its response objects and
// writes down what its answer leaves behind:
//   object()              a response object of the request (its id, model
//                         and time) with a status;
//   finish()              the answer's object completed: its completion
//                         time, the output rules, written and saved; every
//                         runner finishes its answer through it;
//   ended()               the answer's object in an end state short of
//                         completion (a failure, responses/ending.hpp),
//                         written and saved; the failures of the runners
//                         that store a response object go through it (the
//                         image description stores none for a failure: it
//                         answers the upstream's error as plain text);
//   save_input_items()    the request's input items under the response id;
//   save_text()           a written response object under the response id,
//                         never over a stored "cancelled" (one atomic step);
//   usage()               the "↑ done" log line and the token watch (with
//                         the anomalies counted in the metrics);
//   turn()                the remembered reasoning (by tool-call id and by
//                         assistant turn) and the chat histories of the
//                         response and of the conversation, the outputs of
//                         the local calls included, each message marked
//                         with the items it carries;
//   unfinished_turn()     the histories of an answer cut short: its
//                         request's messages;
//   conversation_items()  output items appended to the conversation;
//   fill_cache()          a finished stream's result in the request cache.
// The saves under the response id happen only when the request's `store`
// flag is on; the remembered reasoning and the conversation's history and
// items are written whatever `store` says. Each runner calls the steps its
// path has: the replay, for one, records no usage.
//
// What a runner does not write: a stored response that no runner will
// finish any more (a live stream dropped before its end, a background job
// aborted or broken, a cancel, the server's stop) is settled in the store
// with settle_stored() and the same Ending (responses/ending.hpp), where
// the end states and their error codes live.
//
// Example:
//   const Recorder rec(services, ctx, logger());
//   rec.usage(reply.usage);
//   rec.turn(std::move(ctx.chat.messages), assistant);
//   ResponseObject done = rec.object("completed");
//   done.output = std::move(items);
//   std::string text = rec.finish(done);  // may have made it "incomplete"
//   rec.conversation_items(done.output);
//   // or, when the upstream failed:
//   std::string failed = rec.ended(Ending::failed(upstream_status_error(500, body)));
//
// Thread safety: the stores guard themselves; a recorder belongs to one
// runner and refers to that runner's Context, which must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/request_cache.hpp"
#include "json/value.hpp"
#include "responses/context.hpp"
#include "responses/ending.hpp"
#include "responses/object.hpp"
#include "responses/services.hpp"
#include "translate/item_ids.hpp"
#include "types/chat.hpp"
#include "types/reply.hpp"

namespace spdlog {
class logger;
}

namespace morlith::responses {

// streamed_assistant(), add_tool_call()
//
// The assistant message a streamed answer (live or replayed) leaves in the
// histories: its text and its reasoning, each when not empty, then each of
// its tool calls in order as {"function": {"arguments", "name"}, "id",
// "type": "function"}.
[[nodiscard]] ChatMessage streamed_assistant(std::string_view text, std::string_view reasoning);
void add_tool_call(ChatMessage& assistant, std::string_view id, std::string_view name, std::string_view arguments);

class Recorder {
 public:
  // `log` receives the usage line.
  Recorder(std::shared_ptr<const Services> services, const Context& ctx, spdlog::logger& log);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // only_while_stored()
  //
  // From now on every save under the response id (object, history, input
  // items) writes only while the response object is stored: a response
  // deleted (or evicted) since stays away. For a runner that has stored
  // its response at the start.
  void only_while_stored() { if_gone_ = SessionStore::IfGone::kSkip; }

  // object(): a response object of this request: its id, model and
  // creation time, with `status` and nothing else yet.
  [[nodiscard]] ResponseObject object(std::string status) const;

  // finish()
  //
  // Completes `object`, whose output, usage and cut at the tool limit the
  // runner has set: stamps its completion time (the services' clock),
  // applies the request's output rules (apply_output_rules(): it may
  // become "incomplete"), writes it with the echoed settings and saves it
  // as save_text() does. Returns the written text; `object` is left as
  // written.
  [[nodiscard]] std::string finish(ResponseObject& object) const;

  // ended(): the request's object (no output, no usage) in `ending`,
  // written and saved as save_text() does; returns its text.
  [[nodiscard]] std::string ended(const Ending& ending) const;

  // call_namer()
  //
  // The namer of this answer's tool calls (translate/item_ids.hpp): a call
  // keeps the upstream's id only when no answer, stored or not, was given
  // it before (SessionStore::issue_call_id()), whatever `store` says. The
  // namer refers to the services' session store: use it while the
  // recorder lives.
  [[nodiscard]] translate::CallNamer call_namer() const;

  void save_input_items() const;

  // save_text(): stores `written`, written already as `text` (its status
  // and its output items' ids go with the text); returns whether it stored
  // (false: `store` off, or cancelled).
  bool save_text(std::string text, const ResponseObject& written) const;

  void usage(const std::optional<ChatUsage>& usage) const;


  // turn()
  //
  // Writes down the turn the answer leaves behind, as the finished answer
  // holds it: `assistant` first loses the function calls past the
  // request's `max_tool_calls` (the finished object drops them, and the
  // client answers only the calls it was given). Then its reasoning is
  // remembered under its turn key and under the ids of its tool calls, the
  // empty id aside (nothing when it has no reasoning), and
  // `request_messages` (the request's chat messages, handed over once the
  // request has been sent, marked with the input items they carry)
  // followed by `assistant` (without its `reasoning_content` when that is
  // empty) and by the tool messages of the outputs of the calls the
  // gateway ran itself (translate::tool_message(), each only when
  // `assistant` still makes its call) is stored as the response's history
  // (`store` on) and added to the conversation's history (when there is a
  // conversation; SessionStore::save_conversation_turn() with the
  // Context's ConversationRead: the history as it stands then keeps every
  // turn of the conversation that ended meanwhile): a later turn shows the
  // model its local calls with their results. `output` and `typed_output`
  // are the answer's output items as it announced them (held as values,
  // then as records; the local calls' outputs among them): each marks the
  // message that carries it
  // (ChatMessage::carried; a call only while `assistant` still makes it),
  // so that a client that sends the answer back, by copy or by reference,
  // has it reach the model once.
  void turn(std::vector<ChatMessage> request_messages, ChatMessage assistant,
            std::span<const json::Value> output = {}, std::span<const ResponsesOutputItem> typed_output = {}) const;

  // unfinished_turn()
  //
  // Writes down the turn of an answer that ended without being finished
  // (its client gone, its stream broken): `request_messages` alone become
  // the history of the response (`store` on; under the response id only
  // while its object is stored) and are added to the conversation's as
  // turn() adds them, so that a turn chained on it carries its question.
  // Nothing of the answer goes in: the stored object keeps none of it
  // either. Nothing is remembered. Never throws (called as a stream is
  // dropped): out of memory, nothing is written.
  void unfinished_turn(std::vector<ChatMessage> request_messages) const noexcept;

  // conversation_items(): nothing without a conversation (and no copy).
  void conversation_items(const std::vector<json::Value>& items) const;

  // fill_cache(): only when the request may be cached (`store` on, a cache
  // key, a cache).
  void fill_cache(CachedResponse entry) const;

 private:
  SessionStore& sessions() const { return *services_->session_store; }
  // The history of the response (`store` on; saved as `if_gone` says),
  // and the turn added to the conversation's.
  void save_histories(std::vector<ChatMessage> messages, SessionStore::IfGone if_gone) const;

  std::shared_ptr<const Services> services_;
  const Context& ctx_;
  spdlog::logger& log_;
  SessionStore::IfGone if_gone_ = SessionStore::IfGone::kStore;
};

}  // namespace morlith::responses
