// File: responses/vlm.hpp
//
// The image-description path: vision services that take one prompt and one
// image and return a description instead of speaking Chat Completions (a
// configured vision endpoint containing "vlm").
//
//   build_vlm_body()  {"image_url", "prompt"} from the chat messages: the
//                     newest user message that supplies each value wins;
//                     the prompt defaults to "Describe the image."
//   handle_vlm()      one POST to the vision URL, answered as one completed
//                     Responses object (JSON) or as its nine events
//
// No retries, no cache, no background job, no tool calls, no token
// accounting. A failure is answered as plain text and stores nothing.
//
// Example:
//   json::Value body = build_vlm_body(ctx.chat.messages);
//   // {"image_url":"data:image/png;base64,...","prompt":"what is this?"}
//   co_return co_await handle_vlm(services, std::move(ctx), stream);
//
// Thread safety: build_vlm_body() is pure; handle_vlm() owns its context
// and shares only the services, which guard themselves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "json/value.hpp"
#include "responses/context.hpp"
#include "responses/services.hpp"
#include "types/chat.hpp"

namespace morlith::responses {

// build_vlm_body()
//
// Visits the messages whose role is exactly "user", newest first, and fills
// the image and the prompt while they are empty:
//   - a text holding "data:image/": the image is the text from there on,
//     trimmed; the text before it, trimmed and when not empty, is the prompt;
//   - any other text is the prompt, untrimmed, unless it begins with "data:";
//   - a list: the first "image_url" part's "image_url"."url" string, and the
//     first "text" part's "text" string.
// Other messages and contents are ignored. Returns {"image_url": image
// (possibly empty), "prompt": prompt or "Describe the image."}.
[[nodiscard]] json::Value build_vlm_body(const std::vector<ChatMessage>& messages);

// handle_vlm()
//
// Answers the request `ctx` (routed to an image-description service) with
// one POST of build_vlm_body() of its chat messages to its route
// ("Content-Type: application/json", and "Authorization: Bearer <key>"
// when the route's key is not empty). Failures, each logged at ERROR and
// answered as plain text: a failed send 502 with the client's error text;
// a status outside 200..299 the same status (502 when outside 100..999)
// with the upstream's body; an answer that does not read as JSON 500
// "error decoding response body". Otherwise the description is the string
// "content" of the answer (empty when missing). The response (the
// request's id, named after the vision model, never "background": it is
// answered at once) is completed with one assistant message and zero
// usage through the context's Recorder, as every runner's answer: its
// input items, the turn's history (the request's messages, then the
// description as the answer) so that a later request can name it as its
// previous response, and the object; its conversation receives the
// description's message after the request's input, as any turn's output.
// Answers it as JSON, or when `stream` as the
// events of image_description_events() (the in-progress object first).
// `ctx` is taken over but not moved in: await the call at once.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_vlm(std::shared_ptr<const Services> services,
                                                                Context&& ctx, bool stream);

}  // namespace morlith::responses
