#include "responses/prior_history.hpp"

#include <utility>

#include "responses/admission.hpp"

namespace morlith::responses {

std::expected<std::vector<ChatMessage>, http::Response> prior_history(
    const SessionStore& sessions, const Answering& answering, const std::optional<std::string>& previous_response_id,
    const std::optional<std::string>& conversation_id) {
  std::optional<std::vector<ChatMessage>> kept;
  if (previous_response_id) {
    const std::string& id = *previous_response_id;
    kept = sessions.get_history(id);
    if (!kept) {
      const std::optional<std::string> status = answering(id) ? sessions.response_status(id) : std::nullopt;
      return std::unexpected(previous_response_refusal(id, status));
    }
  } else if (conversation_id) {
    kept = sessions.get_conversation(*conversation_id);
  }
  if (!kept) return {};
  std::erase_if(*kept, [](const ChatMessage& m) { return m.instructions; });
  return std::move(*kept);
}

}  // namespace morlith::responses
