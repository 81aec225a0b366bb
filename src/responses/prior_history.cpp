/*
 * Reads the chat history that a new request continues, from a previous response or from a
 * conversation, and turns a previous response without history into an HTTP refusal.
 * prior_history() is read_prior_history() without the conversation handle.
 */
#include "responses/prior_history.hpp"

#include <utility>

#include "responses/admission.hpp"

namespace morlith::responses {

std::expected<PriorHistory, http::Response> read_prior_history(
    const SessionStore& sessions, const Answering& answering, const std::optional<std::string>& previous_response_id,
    const std::optional<std::string>& conversation_id) {
  PriorHistory prior;
  if (previous_response_id) {
    const std::string& id = *previous_response_id;
    // previous_response_id takes precedence: conversation_id is not looked at when both are set.
    std::optional<std::vector<ChatMessage>> kept = sessions.get_history(id);
    if (!kept) {
      // The stored status is looked up only while `answering` reports the id as still being
      // answered. Otherwise nullopt goes to the refusal.
      const std::optional<std::string> status = answering(id) ? sessions.response_status(id) : std::nullopt;
      return std::unexpected(previous_response_refusal(id, status));
    }
    prior.messages = std::move(*kept);
  } else if (conversation_id) {
    // The handle may be null, and the messages then stay empty.
    prior.conversation = sessions.get_conversation_shared(*conversation_id);
    if (prior.conversation) prior.messages = prior.conversation->messages();
  }
  // Instruction-made system messages are dropped from either source, so only the new request's
  // instructions apply.
  std::erase_if(prior.messages, [](const ChatMessage& m) { return m.instructions; });
  return prior;
}

std::expected<std::vector<ChatMessage>, http::Response> prior_history(
    const SessionStore& sessions, const Answering& answering, const std::optional<std::string>& previous_response_id,
    const std::optional<std::string>& conversation_id) {
  auto prior = read_prior_history(sessions, answering, previous_response_id, conversation_id);
  if (!prior) return std::unexpected(std::move(prior.error()));
  return std::move(prior->messages);
}

}  // namespace morlith::responses
