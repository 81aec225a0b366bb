#include "responses/enrich.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "responses/extra.hpp"

namespace morlith::responses {
namespace {

json::Value finite_or_null(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return *v;
  return nullptr;
}

json::Value text_or_null(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

constexpr std::array<std::string_view, 5> kToolOutputTypes = {
    "function_call_output", "mcp_tool_call_output", "computer_call_output", "custom_tool_call_output",
    "tool_search_output"};

bool is_tool_output(const json::Value& item) {
  auto it = item.find("type");
  if (it == item.end() || !it->is_string()) return false;
  const auto& type = it->get_ref<const std::string&>();
  for (std::string_view t : kToolOutputTypes) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

json::Value enrich_response_object(json::Value object, const ResponsesRequest& request) {
  const std::uint64_t now = unix_now_secs();
  object["created_at"] = now;
  object["background"] = request.background.value_or(false);
  object["parallel_tool_calls"] = request.parallel_tool_calls.value_or(true);
  object["store"] = request.store.value_or(true);
  object["truncation"] = request.truncation.value_or("disabled");
  object["tools"] = json::Value::array_t(request.tools.begin(), request.tools.end());
  object["tool_choice"] = request.tool_choice ? *request.tool_choice : json::Value("auto");
  object["temperature"] = finite_or_null(request.temperature);
  object["top_p"] = finite_or_null(request.top_p);
  object["max_output_tokens"] =
      request.max_output_tokens ? json::Value(*request.max_output_tokens) : json::Value(nullptr);
  object["max_tool_calls"] = request.max_tool_calls ? json::Value(*request.max_tool_calls) : json::Value(nullptr);
  json::Value metadata = json::Value::object();
  if (request.metadata) {
    for (const auto& [k, v] : *request.metadata) metadata[k] = v;
  }
  object["metadata"] = std::move(metadata);
  object["instructions"] = request.instructions ? json::Value(*request.instructions) : text_or_null(request.system);
  // Nested objects are built member by member: a braced list would build
  // each member as a temporary and copy it in.
  json::Value& reasoning = object["reasoning"];
  reasoning = nullptr;
  if (request.reasoning) {
    reasoning["effort"] = text_or_null(request.reasoning->effort);
    reasoning["summary"] = text_or_null(request.reasoning->summary);
  }
  json::Value& text = object["text"];
  if (request.text) {
    text = *request.text;
  } else {
    text = nullptr;
    text["format"]["type"] = "text";
  }
  if (request.prompt_cache_key) object["prompt_cache_key"] = *request.prompt_cache_key;
  if (request.prompt_cache_retention) object["prompt_cache_retention"] = *request.prompt_cache_retention;
  if (request.safety_identifier) object["safety_identifier"] = *request.safety_identifier;
  if (request.service_tier) object["service_tier"] = *request.service_tier;
  if (request.max_tool_calls) limit_function_call_outputs(object, *request.max_tool_calls);
  return object;
}

std::vector<json::Value> response_input_items(const ResponsesRequest& request) {
  std::vector<json::Value> out;
  if (request.input.is_text()) {
    json::Value part = json::Value::object();
    part["text"] = request.input.text();
    part["type"] = "input_text";
    json::Value item = json::Value::object();
    item["content"].push_back(std::move(part));
    item["id"] = new_id("item_");
    item["role"] = "user";
    item["type"] = "message";
    out.push_back(std::move(item));
    return out;
  }
  const auto& items = request.input.items();
  out.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    json::Value item = items[position];
    if (item.is_null()) item = json::Value::object();
    if (item.is_object()) {
      if (!item.contains("id")) item["id"] = "item_" + std::to_string(position);
      if (is_tool_output(item)) {
        if (!item.contains("status")) item["status"] = "completed";
        if (item.contains("call_id") && !item.contains("output")) item["output"] = nullptr;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::string> conversation_id_from_request(const ResponsesRequest& request) {
  if (!request.conversation) return std::nullopt;
  const json::Value& c = *request.conversation;
  if (c.is_string()) {
    const auto& s = c.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (c.is_object()) {
    auto it = c.find("id");
    if (it != c.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
    return new_id("conv_");
  }
  return std::nullopt;
}

}  // namespace morlith::responses
