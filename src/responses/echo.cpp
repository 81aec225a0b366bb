/*
 * Builds the settings that every response object of a request echoes, taking most fields out of
 * the decoded request. The request is passed by non-const reference because its members are moved
 * from. After the call, those members of `request` are moved-from, so anything else that reads
 * them must run first. The conversation id, prefix items and creation time come from the caller.
 */
#include "responses/echo.hpp"

#include <utility>

namespace morlith::responses {

EchoedSettings EchoedSettings::of(ResponsesRequest& request, std::optional<std::string> conversation_id,
                                  std::vector<json::Value> prefix_items, std::uint64_t created_at) {
  EchoedSettings echo;
  echo.created_at = created_at;
  // When absent, background defaults to false, parallel_tool_calls to true and store to true, so a
  // request that omits store is stored.
  echo.background = request.background.value_or(false);
  echo.conversation_id = std::move(conversation_id);
  // "instructions" wins; "system" is used only when instructions are absent.
  echo.instructions = request.instructions ? std::move(request.instructions) : std::move(request.system);
  echo.max_output_tokens = request.max_output_tokens;
  echo.max_tool_calls = request.max_tool_calls;
  // Absent metadata and truncation leave the defaults of EchoedSettings in place.
  if (request.metadata) echo.metadata = std::move(*request.metadata);
  echo.parallel_tool_calls = request.parallel_tool_calls.value_or(true);
  echo.previous_response_id = std::move(request.previous_response_id);
  echo.prompt_cache_key = std::move(request.prompt_cache_key);
  echo.prompt_cache_retention = std::move(request.prompt_cache_retention);
  echo.reasoning = std::move(request.reasoning);
  echo.safety_identifier = std::move(request.safety_identifier);
  echo.service_tier = std::move(request.service_tier);
  echo.store = request.store.value_or(true);
  echo.temperature = request.temperature;
  echo.text = std::move(request.text);
  echo.tool_choice = std::move(request.tool_choice);
  echo.tools = request.tools;  // shares the list
  echo.top_p = request.top_p;
  if (request.truncation) echo.truncation = std::move(*request.truncation);
  echo.prefix_items = std::move(prefix_items);
  return echo;
}

}  // namespace morlith::responses
