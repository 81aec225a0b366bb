// File: responses/prior_history.hpp
//
// prior_history(): the chat history a request continues, read the one way
// for every route that continues one (a chained or conversation turn of
// the create route, the compaction of a previous response), so that they
// continue alike and refuse alike. read_prior_history() also gives the
// conversation's stored history that the messages came from.
//
// Example:
//   auto prior = prior_history(sessions, answering_of(services), request.previous_response_id, conversation_id);
//   if (!prior) co_return std::move(prior.error());  // the chain's refusal
//   // *prior: the messages, with the items each carries
//
// Thread-safe: each store lookup sees the store as it is then.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "responses/services.hpp"
#include "session/session_store.hpp"
#include "types/chat.hpp"

namespace morlith::responses {

// prior_history()
//
// The history kept for `previous_response_id` (the messages sent for it
// and its answer), else for `conversation_id`; empty with neither, and for
// a conversation that keeps none. The system messages that earlier turns'
// instructions made (ChatMessage::instructions) are left behind: the new
// request's own instructions apply. Every other message stays in its
// place, the system and developer messages of earlier turns' input among
// them, with the items it carries (ChatMessage::carried).
//
// A previous response with no history kept (unknown, evicted, answered
// without `store`, failed, or not finished yet) is refused with
// previous_response_refusal() (responses/admission.hpp): the client would
// be told its turn continued when it did not. Only a response that a
// background job or a live stream still answers (`answering`) is "not
// finished yet"; any other is refused as finished.
[[nodiscard]] std::expected<std::vector<ChatMessage>, http::Response> prior_history(
    const SessionStore& sessions, const Answering& answering, const std::optional<std::string>& previous_response_id,
    const std::optional<std::string>& conversation_id);

// PriorHistory, read_prior_history()
//
// prior_history(), and for a conversation the stored history the messages
// were read from (SessionStore::get_conversation_shared(), read in the
// same lookup; null when the conversation keeps none, and for a previous
// response): a turn of the conversation adds itself to it at its end.
struct PriorHistory {
  std::vector<ChatMessage> messages;
  SharedHistory conversation;
};
[[nodiscard]] std::expected<PriorHistory, http::Response> read_prior_history(
    const SessionStore& sessions, const Answering& answering, const std::optional<std::string>& previous_response_id,
    const std::optional<std::string>& conversation_id);

}  // namespace morlith::responses
