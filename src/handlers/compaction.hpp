// File: handlers/compaction.hpp
//
// POST "/v1/responses/compact": folds the state a create-response body
// refers to, plus its own input, into one "response.compacted" object and
// keeps it like a response, so that the stored-response and input-item
// routes serve it later. Nothing is sent upstream, logged or written to
// disk.
//
// The combined input list is, in order:
//   - the input items stored for `previous_response_id` when the body has
//     one (the conversation is then not looked at), else the items of the
//     body's conversation, else nothing; a missing entry counts as empty;
//   - the body's own input as response_input_items() (responses/request_items.hpp)
//     makes it.
// The object: {"created_at", "id": "resp_" + 32 hex digits, "input": the
// combined list, "instructions": `instructions`, else `system`, else null,
// "model": the client's model (not mapped), "object": "response.compacted",
// "output": the combined list again (what the compaction produced),
// "status": "completed", "usage": {"input_tokens": 0, "output_tokens": 0,
// "total_tokens": 0} (nothing is counted)}.
//
// Example:
//   SessionStore sessions;
//   http::Response r = handle_compact_response(sessions, R"({"model":"m","input":"hi"})");
//   // r.status == 200; sessions.get_response(<its "id">) holds the object
//
// Thread safety: any number of calls at once over one store; each store
// read or write is one step under the store's own locks.
#pragma once

#include <memory>
#include <string_view>

#include "http/response.hpp"
#include "http/router.hpp"
#include "session/session_store.hpp"

namespace morlith::handlers {

// handle_compact_response()
//
// Reads `body` as a create-response request whatever its content type.
// Success: 200 with the compacted object as JSON; unless the body sets
// "store": false, the combined list is saved as the input items of the new
// id and the object as its response. A body that does not decode: 422 with
// the decoder's message as plain text, and nothing is stored. No other
// field of the request is checked or used.
[[nodiscard]] http::Response handle_compact_response(SessionStore& sessions, std::string_view body);

// compact_response_handler(): the route handler over `sessions`.
[[nodiscard]] http::Handler compact_response_handler(std::shared_ptr<SessionStore> sessions);

}  // namespace morlith::handlers
