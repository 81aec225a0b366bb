#include "responses/extra.hpp"

#include <optional>
#include <utility>

namespace morlith::responses {

namespace {

// The limit on function calls that `extra` sets: its "max_tool_calls" when
// that is a non-negative integer.
std::optional<std::uint64_t> call_limit(const json::Value& extra) {
  auto limit = extra.find("max_tool_calls");
  if (limit == extra.end()) return std::nullopt;
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  return std::nullopt;
}

// Puts the prefix items of `extra` ahead of a completed response's output;
// `Extra` is `const json::Value` to copy them, `json::Value` to move them.
template <class Extra>
void put_prefix_items(json::Value& response, Extra& extra) {
  auto prefix = extra.find(kLocalPrefixItemsKey);
  auto status = response.find("status");
  auto output = response.find("output");
  if (prefix != extra.end() && prefix->is_array() && status != response.end() && *status == "completed" &&
      output != response.end() && output->is_array()) {
    json::Value merged = std::move(*prefix);
    for (auto& item : *output) merged.push_back(std::move(item));
    *output = std::move(merged);
  }
}

}  // namespace

void merge_response_extra(json::Value& response, const json::Value& extra) {
  if (!extra.is_object() || !response.is_object()) return;
  put_prefix_items(response, extra);
  for (const auto& [key, value] : extra.items()) {
    if (key == kLocalPrefixItemsKey) continue;
    auto it = response.find(key);
    if (it == response.end() || it->is_null()) response[key] = value;
  }
  if (const auto limit = call_limit(extra)) limit_function_call_outputs(response, *limit);
}

void merge_response_extra(json::Value& response, json::Value&& extra) {
  if (!extra.is_object() || !response.is_object()) return;
  put_prefix_items(response, extra);
  const auto limit = call_limit(extra);
  auto& from = extra.get_ref<json::Value::object_t&>();
  auto& to = response.get_ref<json::Value::object_t&>();
  for (auto it = from.begin(); it != from.end();) {
    auto entry = it++;
    if (entry->first == kLocalPrefixItemsKey) continue;
    auto at = to.find(entry->first);
    if (at == to.end()) {
      to.insert(from.extract(entry));  // the entry itself: no copy, no allocation
    } else if (at->second.is_null()) {
      at->second = std::move(entry->second);
    }
  }
  if (limit) limit_function_call_outputs(response, *limit);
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
