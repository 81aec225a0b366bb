// File: responses/blocking.hpp
//
// The blocking answer of a create-response request: one non-streamed Chat
// Completions call, no retry, and one Responses object back.
//
//   handle_blocking()      posts the chat request; on success logs the usage,
//                       feeds the token tracker, remembers the reasoning,
//                       stores the chat histories, builds the output items,
//                       runs the allowed local MCP calls and computer
//                       actions, writes the "completed" object with the
//                       request's echoed settings (responses/object.hpp),
//                       stores it (unless it was cancelled meanwhile) and
//                       extends the conversation; answers 200 with it.
//                       The three failures (send failed 502, upstream status
//                       passed on with its body, undecodable reply 500) are
//                       answered as plain text after a failed object has
//                       been stored.
//
// Example:
//   ctx.chat.stream = false;
//   http::Response r = co_await handle_blocking(services, std::move(ctx));
//   // a background job, whose response was stored when it was queued:
//   co_await handle_blocking(services, std::move(ctx), Saves::kOnlyWhileStored);
//
// Cancellation: when the awaiting coroutine is cancelled (a background job
// aborted), the path stops at its next wait and stores nothing further.
// Thread safety: one call owns its context; the services guard themselves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/response.hpp"
#include "responses/context.hpp"
#include "responses/services.hpp"

namespace morlith::responses {

// How the path saves under the response id: kStore stores the response
// (and its history) as a new one may be; kOnlyWhileStored only replaces a
// response still stored (Recorder::only_while_stored()), for a response
// stored before the path ran.
enum class Saves { kStore, kOnlyWhileStored };

// handle_blocking()
//
// Runs the blocking path described above with `ctx.chat` sent exactly as
// given ("stream" should be false), saving as `saves` says. Never fails:
// every failure is an answer (see the file block). An upstream API key
// with a line break is a failed send. Safe on any executor. `ctx` is taken
// over but not moved in: await the call at once, with the context alive
// until it is done.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_blocking(std::shared_ptr<const Services> services,
                                                                  Context&& ctx, Saves saves = Saves::kStore);

}  // namespace morlith::responses
