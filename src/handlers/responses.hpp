// File: handlers/responses.hpp
//
// POST "/v1/responses": the create-response entry and its pipeline.
//
//   handle_responses()        decodes the body (422 with the decoder's
//                             message), checks the `include` values, applies
//                             the prompt template, checks the tool policy,
//                             the rate limit, file references and the local
//                             file search, logs the request, runs the pipeline and
//                             counts the answer in `http_requests_total`;
//   handle_responses_inner()  the pipeline: refusals (previous response with
//                             conversation, background without store,
//                             top_logprobs, background streaming), the extra
//                             object, translation, the vision route, the
//                             conversation's items, then exactly one of the
//                             background job, the blocking path, the cache
//                             replay and the live stream;
//   responses_handler()       the route handler over the shared state.
//
// Every refusal of the pipeline comes before anything is stored, so a
// refused request leaves its conversation as it was.
//
// Example:
//   handlers::RouteHandlers h;
//   h.handle_responses = handlers::responses_handler(state);
//
// Thread safety: each request works on its own values; the shared state
// guards itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "types/request.hpp"

namespace morlith::handlers {

// handle_responses()
//
// The entry described above; never fails (every refusal is an answer).
[[nodiscard]] boost::asio::awaitable<http::Response> handle_responses(std::shared_ptr<const AppState> state,
                                                                      std::string body);

// handle_responses_inner()
//
// The pipeline for an admitted `request`. `local_output_items` go ahead of
// a completed response's output; `extra_input_items` follow the request's
// own input items where they are stored. Never fails.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_responses_inner(
    std::shared_ptr<const AppState> state, ResponsesRequest request, std::vector<json::Value> local_output_items,
    std::vector<json::Value> extra_input_items);

// responses_handler()
//
// handle_responses() over `state` with the request's body.
[[nodiscard]] http::Handler responses_handler(std::shared_ptr<const AppState> state);

}  // namespace morlith::handlers
