// File: handlers/prompts.hpp
//
// The prompt-template endpoints over the registry (prompts/registry.hpp):
//   GET "/v1/prompts"             handle_list_prompts(): the list object
//   GET "/v1/prompts/:prompt_id"  handle_get_prompt(): one template, or the
//                                 PromptError's answer (400, 404, 500)
// Both read the directory anew on every request, so a template file that is
// added, changed or removed shows at once. There is no way to ask for a
// version: a versioned file is fetched by its whole stem ("greet.beta").
// Query strings are ignored.
//
// Example:
//   handlers::RouteHandlers h;
//   handlers::wire_prompt_routes(h, state->prompts_dir);
//
// Thread safety: any number of requests may run these at once; the file
// system is read on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "handlers/routes.hpp"
#include "http/response.hpp"
#include "prompts/registry.hpp"

namespace morlith::handlers {

[[nodiscard]] boost::asio::awaitable<http::Response> handle_list_prompts(const prompts::PromptRegistry& registry);

// handle_get_prompt()
//
// `prompt_id` is the path segment, percent-decoded.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_get_prompt(const prompts::PromptRegistry& registry,
                                                                       std::string_view prompt_id);

// wire_prompt_routes()
//
// Sets the two prompt members of `handlers` to the handlers above over
// `registry` (shared by every request).
void wire_prompt_routes(RouteHandlers& handlers, std::shared_ptr<const prompts::PromptRegistry> registry);

}  // namespace morlith::handlers
