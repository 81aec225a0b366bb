// File: prompts/request_step.hpp
//
// The prompt-template step of the create-response entry: one call that
// applies the request's "prompt" (PromptRegistry::apply_to_request) with
// the template file read on the blocking pool, so the lane that serves the
// request never waits on the disk.
//
// Example:
//   if (auto ok = co_await prompts::apply_prompt_step(*state->prompts_dir, request); !ok)
//     co_return ok.error().into_response();
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "prompts/prompt_error.hpp"

namespace morlith {
struct ResponsesRequest;
}

namespace morlith::prompts {

class PromptRegistry;

// apply_prompt_step()
//
// As registry.apply_to_request(request, max_rendered): the request loses
// its "prompt" and gains the template's texts, or the PromptError to answer
// comes back.
// A prompt that names a template file is applied on the blocking pool; one
// that names none (absent, or inline) right here. `registry` and `request`
// must outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<void, PromptError>> apply_prompt_step(
    const PromptRegistry& registry, ResponsesRequest& request, std::size_t max_rendered);

}  // namespace morlith::prompts
