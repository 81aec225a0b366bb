/*
 * Adapts the prompt registry to HTTP. Each handler runs its registry call on the blocking pool,
 * then answers 200 JSON or the registry error's own response. wire_prompt_routes() stores
 * coroutine lambdas that share ownership of the registry.
 */
#include "handlers/prompts.hpp"

#include <string>
#include <utility>

#include "json/writer.hpp"
#include "runtime/blocking_pool.hpp"

namespace morlith::handlers {

namespace asio = boost::asio;

asio::awaitable<http::Response> handle_list_prompts(const prompts::PromptRegistry& registry) {
  // Capturing by reference relies on the coroutine staying suspended until the blocking call ends,
  // so registry and prompt_id outlive the call.
  json::Value list = co_await runtime::run_blocking([&] { return registry.list_prompts(); });
  co_return http::json(200, json::to_string(list));
}

asio::awaitable<http::Response> handle_get_prompt(const prompts::PromptRegistry& registry,
                                                  std::string_view prompt_id) {
  auto prompt = co_await runtime::run_blocking([&] { return registry.retrieve_prompt(prompt_id); });
  if (!prompt) co_return prompt.error().into_response();
  co_return http::json(200, json::to_string(*prompt));
}

void wire_prompt_routes(RouteHandlers& handlers, std::shared_ptr<const prompts::PromptRegistry> registry) {
  // Each lambda holds a copy of the shared_ptr, so the registry lives as long as any stored
  // handler does.
  handlers.handle_list_prompts = [registry](http::Request&) -> asio::awaitable<http::Response> {
    co_return co_await handle_list_prompts(*registry);
  };
  handlers.handle_get_prompt = [registry](http::Request& request) -> asio::awaitable<http::Response> {
    // A missing prompt_id parameter is passed as the empty text and left to the registry to
    // answer.
    co_return co_await handle_get_prompt(*registry, request.param("prompt_id").value_or(""));
  };
}

}  // namespace morlith::handlers
