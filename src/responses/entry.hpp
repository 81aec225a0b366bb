// File: responses/entry.hpp
//
// The entry of the create-response service, as named steps:
//   handle_responses()        decode_request() (422 with the decoder's
//                             message), the `include` values, the prompt
//                             template (prompts/request_step.hpp),
//                             admit_request() (the tool policy, the rate
//                             limit), resolve_file_references() (input parts
//                             naming uploaded files), the local file search
//                             (search/request_step.hpp), the request log
//                             line, then the pipeline; counts the answer in
//                             `http_requests_total`;
//   handle_responses_inner()  the pipeline: refuse_conflicts() (previous
//                             response with conversation, background without
//                             store, top_logprobs, background streaming),
//                             prepare_context() (the history of the
//                             previous response, refused with 400
//                             previous_response_not_found when none is
//                             stored; input items named by reference,
//                             replaced by the stored items, 400 when one is
//                             not stored; translation, 400 when it leaves
//                             no message at all; the vision route, the
//                             echoed settings, the Context of the request),
//                             the conversation's items, then exactly one
//                             runner: the image-description path
//                             (responses/vlm.hpp), the background job, the
//                             blocking path, the cache replay or the live
//                             stream.
//
// Every refusal comes before anything is stored, so a refused request
// leaves its conversation as it was.
//
// Example (the HTTP adapter):
//   co_return co_await responses::handle_responses(services_of(state), std::move(request.body));
//
// Thread safety: each request works on its own values; the services guard
// themselves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "json/value.hpp"
#include "responses/services.hpp"
#include "types/request.hpp"

namespace morlith::responses {

// handle_responses()
//
// The entry described above; never fails (every refusal is an answer).
[[nodiscard]] boost::asio::awaitable<http::Response> handle_responses(std::shared_ptr<const Services> services,
                                                                      std::string body);

// handle_responses_inner()
//
// The pipeline for an admitted `request`. `local_output_items` go ahead of
// a completed response's output; `extra_input_items` follow the request's
// own input items where they are stored. Never fails. `request` is taken
// over but not moved in: await the call at once.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_responses_inner(
    std::shared_ptr<const Services> services, ResponsesRequest&& request, std::vector<json::Value> local_output_items,
    std::vector<json::Value> extra_input_items);

// A step's refusal: the answer to send instead of going on.
using Step = std::expected<void, http::Response>;

// decode_request()
//
// The typed request of `body`, or 422 with the decoder's message (logged
// with the body's size and fingerprint, never its text).
[[nodiscard]] std::expected<ResponsesRequest, http::Response> decode_request(std::string_view body);

// admit_request()
//
// The checks before any work once the prompt template is applied: the tool
// policy, then the rate limiter (a refusal counts in
// `rate_limit_hits_total`).
[[nodiscard]] Step admit_request(const Services& services, const ResponsesRequest& request);

// resolve_file_references()
//
// Rewrites the input parts that name uploaded files with the files'
// content (files/file_refs.hpp); nothing without a file store.
[[nodiscard]] Step resolve_file_references(const Services& services, ResponsesRequest& request);

}  // namespace morlith::responses
