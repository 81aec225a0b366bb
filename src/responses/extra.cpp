#include "responses/extra.hpp"

namespace morlith::responses {

void merge_response_extra(json::Value& response, const json::Value& extra) {
  if (!extra.is_object() || !response.is_object()) return;

  auto prefix = extra.find(kLocalPrefixItemsKey);
  auto status = response.find("status");
  auto output = response.find("output");
  if (prefix != extra.end() && prefix->is_array() && status != response.end() && *status == "completed" &&
      output != response.end() && output->is_array()) {
    json::Value merged = *prefix;
    for (auto& item : *output) merged.push_back(std::move(item));
    *output = std::move(merged);
  }

  for (const auto& [key, value] : extra.items()) {
    if (key == kLocalPrefixItemsKey) continue;
    auto it = response.find(key);
    if (it == response.end() || it->is_null()) response[key] = value;
  }

  auto limit = extra.find("max_tool_calls");
  if (limit == extra.end()) return;
  if (limit->is_number_unsigned()) {
    limit_function_call_outputs(response, limit->get<std::uint64_t>());
  } else if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    limit_function_call_outputs(response, static_cast<std::uint64_t>(limit->get<std::int64_t>()));
  }
}

void limit_function_call_outputs(json::Value& response, std::uint64_t max) {
  auto output = response.find("output");
  if (output == response.end() || !output->is_array()) return;
  auto& items = output->get_ref<json::Value::array_t&>();
  std::uint64_t calls = 0;
  json::Value::array_t kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    const bool is_call = item.is_object() && item.contains("type") && item["type"] == "function_call";
    if (is_call && ++calls > max) continue;
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
  if (calls > max) {
    response["status"] = "incomplete";
    response["incomplete_details"] = json::Value{{"reason", "max_tool_calls"}};
  }
}

}  // namespace morlith::responses
