// File: responses/live_stream.hpp
//
// The live stream of a create-response request:
//   translate_stream()    calls the upstream (with retries) and translates
//                         its chunk stream into Responses events, then
//                         closes the items, announces the tool calls, runs
//                         the allowed local ones, records the outcome and
//                         fills the cache;
//   make_stream_source()  the event source behind it over any ChatUpstream
//                         (tests drive it with a scripted one).
//
// The answer is returned at once as an event-stream response whose body is
// produced only as the server pulls it: the work between two events runs
// during the pull that produces the later one, and when the client goes
// away the stream is dropped where it stands. A stored response the stream
// leaves without an outcome (the client gone, a failed write or source)
// is stored "incomplete" as the stream goes; while it lives, the stream
// holds the response id in Services::live_streams.
//
// Example (in the entry):
//   ctx.chat.stream = true;
//   co_return translate_stream(services, std::move(ctx));
#pragma once

#include <memory>

#include "http/response.hpp"
#include "responses/chat_upstream.hpp"
#include "responses/context.hpp"
#include "responses/services.hpp"

namespace morlith::responses {

// translate_stream(): never fails; every failure is a "response.failed"
// event inside the stream.
[[nodiscard]] http::Response translate_stream(std::shared_ptr<const Services> services, Context ctx);

[[nodiscard]] http::EventSourcePtr make_stream_source(std::shared_ptr<const Services> services, Context ctx,
                                                      std::shared_ptr<ChatUpstream> upstream);

}  // namespace morlith::responses
