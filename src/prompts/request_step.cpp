#include "prompts/request_step.hpp"

#include "prompts/registry.hpp"
#include "runtime/blocking_pool.hpp"
#include "types/request.hpp"

namespace morlith::prompts {
namespace {

// Whether applying `prompt` reads a template file: a string id, or an
// object with an "id" that is not null.
bool names_a_file(const json::Value& prompt) {
  if (prompt.is_string()) return true;
  if (!prompt.is_object()) return false;
  auto id = prompt.find("id");
  return id != prompt.end() && !id->is_null();
}

}  // namespace

boost::asio::awaitable<std::expected<void, PromptError>> apply_prompt_step(const PromptRegistry& registry,
                                                                           ResponsesRequest& request,
                                                                           std::size_t max_rendered) {
  if (request.prompt && names_a_file(*request.prompt)) {
    co_return co_await runtime::run_blocking([&] { return registry.apply_to_request(request, max_rendered); });
  }
  co_return registry.apply_to_request(request, max_rendered);
}

}  // namespace morlith::prompts
