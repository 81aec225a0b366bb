// File: handlers/stored_responses.hpp
//
// The routes that act on one stored response:
//
//   GET    /v1/responses/:response_id          handle_get_response()
//   DELETE /v1/responses/:response_id          handle_delete_response()
//   POST   /v1/responses/:response_id/cancel   handle_cancel_response()
//
// GET answers the stored object as JSON, or, with "stream=true" in the
// query, replays it as a finite stream of Responses events
// (replay_response_stream()) that a streaming client reads as if the
// response were produced again; a response still queued or in progress is
// replayed once it has finished (or nothing answers it any more). DELETE
// forgets a response and stops its background job. Cancel stops a
// background response that has not finished.
//
// Example:
//   co_return handle_get_response(state, "resp_1", *RetrieveResponseQuery::decode("stream=true"));
//   // event stream: response.created, ..., response.completed
//
// Thread safety: every handler works on copies taken from the session
// store and may run on any thread; each store call is atomic on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "handlers/query.hpp"
#include "http/response.hpp"
#include "json/value.hpp"
#include "stream/event.hpp"

namespace morlith::handlers {

// response_not_found()
//
// Status 404, {"error":{"code":"not_found","message":"No response found
// with id <id>","param":"response_id","type":"invalid_request_error"}}.
[[nodiscard]] http::Response response_not_found(std::string_view response_id);

// replay_events()
//
// The whole replay of `response` (stream/events.hpp), numbered from 1:
// "response.created" with the stored object as it was in progress (status
// "in_progress", output [], "usage", "completed_at", "error" and
// "incomplete_details" null; its "id" and "model" when strings, else
// "resp_unknown" and "unknown"); each output item as
// EventWriter::finished_item() sends a finished item (announced in
// progress, a message's parts opened and closed around their text deltas,
// a reasoning item's non-empty "summary_text" or "reasoning_text" parts as
// summary parts with their deltas, a function call's non-empty arguments
// as a delta and its done event, then the item exactly as stored);
// last the object as stored, in "response.failed" or "response.incomplete"
// when its status says so, else in "response.completed".
// With `include_obfuscation` every event also carries "obfuscation":
// "relay_replay". Never fails, whatever keys the object lacks.
[[nodiscard]] std::vector<SseEvent> replay_events(const json::Value& response, bool include_obfuscation);

// replay_response_stream()
//
// An event stream of replay_events() without those numbered up to
// `starting_after` (all of them when it is at or past the last number).
[[nodiscard]] http::Response replay_response_stream(const json::Value& response, bool include_obfuscation,
                                                    std::optional<std::uint64_t> starting_after);

// handle_get_response()
//
// An unsupported include value is refused (400, param "include") before
// the lookup; an unknown id answers response_not_found(); otherwise the
// stored object as JSON, or its replay when `query.stream`. The replay of
// a response that is "queued" or "in_progress" follows it: the stream
// waits (looking at the store every 100 ms) until the response is neither,
// or until no background job or live stream answers it any more, then
// replays what it became (or what is stored), ending in the event its
// status names; a response deleted meanwhile ends the stream without
// events, and the client's leaving ends the wait. When the server starts
// to stop, a followed replay ends at once, as a live stream does: in
// "response.failed" with the error Ending::shut_down() gives (the stored
// object, failed; the store is not changed), after "response.created" unless
// `starting_after` skips it (the failure is then numbered after
// `starting_after`).
[[nodiscard]] http::Response handle_get_response(const AppState& state, std::string_view response_id,
                                                 const RetrieveResponseQuery& query);

// handle_delete_response()
//
// Aborts a background job still running for the id (so it can never store
// the response again), then removes the id's response object, chat history
// and input items. 200 {"deleted":true,"id":<id>,"object":"response.deleted"}
// when the object existed or its job was still running, else
// response_not_found().
[[nodiscard]] http::Response handle_delete_response(const AppState& state, std::string_view response_id);

// handle_cancel_response()
//
// An unknown id answers response_not_found(). A response whose status (a
// missing or non-text "status" counts as "completed") is neither "queued"
// nor "in_progress" answers 409 response_not_cancellable naming that
// status. A response without a background job (a streamed one still
// running) answers 409 as well: nothing could stop it. Otherwise the object
// is stored with "status": "cancelled" and answered with 200, and the job is
// aborted. The look at the status and the change are one step of the
// session store, so an answer the job saved first is never overwritten (the
// cancel then answers 409 naming its status), and a job finishing later
// cannot save over the cancelled object.
[[nodiscard]] http::Response handle_cancel_response(const AppState& state, std::string_view response_id);

}  // namespace morlith::handlers
