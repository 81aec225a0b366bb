/*
 * Records what a runner's answer leaves behind, all keyed by the Context's response id: response
 * objects, input items, usage, histories, conversation items and cache entries. finish() and
 * ended() write through write_response() and store the text through save_text(). turn() and
 * unfinished_turn() build a message list and hand it to save_histories(), which makes one
 * StoredHistory shared by the response and the conversation. Saves under the response id depend on
 * echo.store, and if_gone_ (set by only_while_stored()) decides what they do once the response is
 * gone.
 */
#include "responses/recorder.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <string>
#include <utility>

#include "json/access.hpp"
#include "log/compiled.hpp"
#include "metrics/metrics.hpp"
#include "session/keys.hpp"
#include "token_anomaly/token_tracker.hpp"
#include "translate/chat_form.hpp"
#include "translate/tool_call_item.hpp"
#include "translate/tool_output.hpp"
#include "types/conversions.hpp"

namespace morlith::responses {

ChatMessage streamed_assistant(std::string_view text, std::string_view reasoning) {
  ChatMessage m;
  m.role = "assistant";
  // Empty text leaves content unset instead of setting an empty string; reasoning is handled the
  // same way.
  if (!text.empty()) m.content = text;
  if (!reasoning.empty()) m.reasoning_content = std::string(reasoning);
  return m;
}

void add_tool_call(ChatMessage& assistant, std::string_view id, std::string_view name, std::string_view arguments) {
  // The call list is created on the first call, so a message without calls has no tool_calls
  // member.
  if (!assistant.tool_calls) assistant.tool_calls.emplace();
  assistant.tool_calls->push_back(
      json::Value{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}});
}

namespace {

// Drops the function calls of `assistant` past `max`, counted in order as
// the output's function-call items are (ToolCallLimit); a message left
// without calls has none.
void drop_calls_past_limit(ChatMessage& assistant, std::optional<std::uint32_t> max) {
  // Each call is classified from its function name by translate::call_item_type(), so it counts
  // under the same type as its output item does. A call with no name is classified from an empty
  // name.
  if (!max || !assistant.tool_calls) return;
  ToolCallLimit limit(max);
  std::erase_if(*assistant.tool_calls, [&](const json::Value& call) {
    const std::string* name = json::string_member(json::member(&call, "function"), "name");
    return !limit.admit(translate::call_item_type(name != nullptr ? std::string_view(*name) : std::string_view()));
  });
  // A message whose calls were all dropped has no tool_calls member rather than an empty list.
  if (assistant.tool_calls->empty()) assistant.tool_calls.reset();
}

}  // namespace

Recorder::Recorder(std::shared_ptr<const Services> services, const Context& ctx, spdlog::logger& log)
    : services_(std::move(services)), ctx_(ctx), log_(log) {}

ResponseObject Recorder::object(std::string status) const {
  // created_at comes from the echoed settings, so every object of one response has the same
  // creation time.
  return ResponseObject{.id = ctx_.response_id, .model = ctx_.model, .status = std::move(status),
                        .created_at = ctx_.echo.created_at};
}

std::string Recorder::finish(ResponseObject& object) const {
  // The time is stamped before the rules run. apply_output_rules() clears it again when the output
  // was cut.
  object.completed_at = services_->clock();
  apply_output_rules(object, ctx_.echo);
  std::string text = write_response(object, ctx_.echo);
  // Whether the save happened is not checked: the text is returned even when `store` is off or the
  // response was cancelled.
  save_text(text, object);
  return text;
}

std::string Recorder::ended(const Ending& ending) const {
  ResponseObject ended = object(ending.status());
  ending.apply(ended);
  std::string text = write_response(ended, ctx_.echo);
  save_text(text, ended);
  return text;
}

translate::CallNamer Recorder::call_namer() const {
  return translate::CallNamer(ctx_.response_id,
                              [&sessions = sessions()](const std::string& call_id) { return sessions.issue_call_id(call_id); });
}

void Recorder::save_input_items() const {
  // Uses if_gone_, so after only_while_stored() the input items skip a response that has been
  // deleted since.
  if (ctx_.echo.store) sessions().save_input_items_shared(ctx_.response_id, ctx_.input_items, if_gone_);
}

bool Recorder::save_text(std::string text, const ResponseObject& written) const {
  if (!ctx_.echo.store) return false;
  return sessions().save_response_text_unless_cancelled(ctx_.response_id, std::move(text), written.status,
                                                        output_item_ids(written), if_gone_);
}

void Recorder::usage(const std::optional<ChatUsage>& usage) const {
  log::info_later(log_, FMT_COMPILE("\u2191 done {}"), format_usage(usage));
  // The log line is written even when there is no usage. The token watch needs both a usage and a
  // tracker.
  if (!usage || !services_->token_tracker) return;
  for (std::string_view anomaly : services_->token_tracker->record(*usage, ctx_.model, ctx_.response_id)) {
    // Each anomaly the tracker reports is counted under its own label value, and only when metrics
    // are configured.
    if (services_->metrics) services_->metrics->token_anomalies_total().with_label_values(std::string(anomaly)).inc();
  }
}

void Recorder::turn(std::vector<ChatMessage> request_messages, ChatMessage assistant,
                    std::span<const json::Value> output, std::span<const ResponsesOutputItem> typed_output) const {
  // The limit runs first, so the reasoning below is remembered only under the ids of the calls
  // that are kept.
  drop_calls_past_limit(assistant, ctx_.echo.max_tool_calls);
  if (assistant.reasoning_content && !assistant.reasoning_content->empty()) {
    // Under the turn key and under each tool call's id.
    sessions().store_turn_reasoning(assistant, *assistant.reasoning_content);
  }
  // The reasoning has already been remembered at this point, so it is kept even when there is
  // neither `store` nor a conversation.
  if (!ctx_.echo.store && !ctx_.echo.conversation_id) return;
  // Empty reasoning is no reasoning: the history leaves the member out, as a streamed answer's does.
  if (assistant.reasoning_content == "") assistant.reasoning_content.reset();
  // The ids of the calls still made after the limit, used to filter both the tool outputs and the
  // call items.
  const std::vector<std::string> made = tool_call_ids(assistant);
  const auto makes = [&made](const std::optional<std::string>& call_id) {
    return call_id && std::find(made.begin(), made.end(), *call_id) != made.end();
  };
  // Each item of the answer marks the message that carries it; the local
  // calls' outputs become tool messages after the answer.
  std::vector<ChatMessage> answers;
  const auto take = [&](const json::Value& item) {
    const std::string* type = json::string_member(item, "type");
    if (type != nullptr && translate::is_tool_output_type(*type)) {
      ChatMessage answer = translate::tool_message(item);
      // The output of a call that was dropped becomes no tool message at all.
      if (!makes(answer.tool_call_id)) return;
      // An output is marked as carried only when it has a string id.
      if (const std::string* id = json::string_member(item, "id")) {
        answer.carried.push_back({*id, translate::tool_fingerprint(answer), CarriedItem::Kind::kToolOutput, {}});
      }
      answers.push_back(std::move(answer));
      return;
    }
    std::optional<CarriedItem> carried = translate::carried_item(item);
    // Non-call items are always marked on the assistant message; a call item only when the
    // assistant still makes that call.
    if (carried && (carried->kind != CarriedItem::Kind::kCall || makes(carried->call_id))) {
      assistant.carried.push_back(std::move(*carried));
    }
  };
  for (const json::Value& item : output) take(item);
  // Records are converted to values so that they go through the same take() as the values.
  for (const ResponsesOutputItem& item : typed_output) take(item.to_value());
  request_messages.push_back(std::move(assistant));
  // Tool messages follow the assistant message, in the order their outputs appeared.
  for (ChatMessage& answer : answers) request_messages.push_back(std::move(answer));
  save_histories(std::move(request_messages), if_gone_);
}

void Recorder::unfinished_turn(std::vector<ChatMessage> request_messages) const noexcept {
  if (!ctx_.echo.store && !ctx_.echo.conversation_id) return;
  try {
    // Always kSkip, whatever if_gone_ says.
    save_histories(std::move(request_messages), SessionStore::IfGone::kSkip);
  } catch (...) {
    // Out of memory while the stream goes: no history, as before.
  }
}

void Recorder::save_histories(std::vector<ChatMessage> messages, SessionStore::IfGone if_gone) const {
  const bool conversation = ctx_.echo.conversation_id.has_value();
  // One history, held by the response and the conversation alike (unless
  // other turns of the conversation ended meanwhile: then the conversation
  // holds theirs, then this turn's own messages). Its long texts are the
  // stored input items' own when those are stored too.
  const auto history = ctx_.echo.store ? std::make_shared<const StoredHistory>(std::move(messages), ctx_.input_items)
                                       : std::make_shared<const StoredHistory>(std::move(messages));
  if (ctx_.echo.store) sessions().save_with_id_shared(ctx_.response_id, history, if_gone);
  if (conversation) {
    // The Context's ConversationRead gives the history and earlier turns this turn was built on.
    sessions().save_conversation_turn(*ctx_.echo.conversation_id, ctx_.conversation_read.history, history,
                                      ctx_.conversation_read.earlier);
  }
}

void Recorder::conversation_items(const std::vector<json::Value>& items) const {
  if (ctx_.echo.conversation_id) sessions().append_conversation_items(*ctx_.echo.conversation_id, items);
}

void Recorder::fill_cache(CachedResponse entry) const {
  if (!ctx_.echo.store || !ctx_.cache_key || !services_->request_cache) return;
  // The time is stamped only on an entry that is actually inserted.
  entry.stored_at = services_->clock();
  services_->request_cache->insert(*ctx_.cache_key, std::move(entry));
}

}  // namespace morlith::responses
