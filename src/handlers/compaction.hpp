// File: handlers/compaction.hpp
//
// POST "/v1/responses/compact": folds the conversation a create-response
// body refers to, plus its own input, into one "response.compacted" object
// whose output a client keeps in place of that conversation, and keeps the
// object like a response, so that the stored-response and input-item
// routes serve it later. Nothing is sent upstream, logged or written to
// disk.
//
// What is compacted, in order:
//   - with `previous_response_id`: the conversation a request chained on
//     that response would send the upstream, each turn's messages and
//     answer (the chat history kept for it, as translate::history_items()
//     writes it back as items, under the ids of the items it carries;
//     without the turns' instructions), else, for an earlier compaction
//     (which keeps no history), the items it compacted; the conversation is
//     then not looked at. Any other previous response (unknown, evicted,
//     kept without history: failed, unfinished, answered without `store`)
//     is refused exactly as a chain on it is
//     (responses/prior_history.hpp);
//   - else the items of the body's conversation (none for one unknown);
//   - then the body's own input, taken in as every route takes input
//     items (translate/input_entry.hpp), against the history that the
//     previous response or the conversation keeps, as a turn on it would
//     be: its item references resolved and its compaction items expanded,
//     so that compacting twice does not nest, and without the items that
//     history holds already (they are compacted once, in their place).
// The history's items and the body's own get ids as response_input_items()
// gives a request's list (responses/request_items.hpp); an item whose id
// an earlier compacted item has, and that the model would read apart from
// it (the history's copy of a message and an edit of it sent under its
// id), gets a fresh id, so that the output sent back names each item by
// one id.
//
// The object: {"created_at", "id": "resp_" + 32 hex digits, "input": the
// compacted items, "instructions": `instructions`, else `system`, else null,
// "model": the client's model (not mapped), "object": "response.compacted",
// "output": the compacted items' user messages as message items
// ({"content": input parts, "id", "role": "user", "status": "completed",
// "type": "message"}), then one compaction item with every compacted item
// folded into it (translate/compaction.hpp), "status": "completed", "usage": all
// zeros (nothing is counted)}. Sent back as input with a new message, the
// output reaches the upstream as the whole conversation once, in order.
//
// Example:
//   SessionStore sessions;
//   http::Response r = handle_compact_response(sessions, answering, R"({"model":"m","input":"hi"})");
//   // r.status == 200; "output": [the "hi" message, the compaction item];
//   // sessions.get_response(<its "id">) holds the object
//
// Thread safety: any number of calls at once over one store; each store
// read or write is one step under the store's own locks.
#pragma once

#include <memory>
#include <string_view>

#include "http/response.hpp"
#include "http/router.hpp"
#include "responses/services.hpp"
#include "session/session_store.hpp"

namespace morlith::handlers {

// handle_compact_response()
//
// Reads `body` as a create-response request whatever its content type.
// Success: 200 with the compacted object as JSON; unless the body sets
// "store": false, the compacted items are saved as the input items of the
// new id and the object as its response. Refusals, with nothing stored: a
// body that does not decode, 422 with the decoder's message as plain text;
// a previous response that a chain could not continue, 400 as the
// create-response route refuses the chain (`answering` tells a response
// still being answered); an item reference that names nothing stored, or
// a compaction item that cannot be read, 400 as the create-response route
// answers them (responses/admission.hpp). No other field of the request
// is checked or used.
[[nodiscard]] http::Response handle_compact_response(SessionStore& sessions, const responses::Answering& answering,
                                                     std::string_view body);

// compact_response_handler(): the route handler over `sessions`.
[[nodiscard]] http::Handler compact_response_handler(std::shared_ptr<SessionStore> sessions,
                                                     responses::Answering answering);

}  // namespace morlith::handlers
