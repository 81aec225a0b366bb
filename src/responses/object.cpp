#include "responses/object.hpp"

#include <cmath>
#include <utility>

#include "json/writer.hpp"

namespace morlith::responses {
namespace {

bool is_function_call(const json::Value& item) {
  if (!item.is_object()) return false;
  auto type = item.find("type");
  return type != item.end() && *type == "function_call";
}

// Drops the function calls of `items` past the first `left` (counted down
// as they are met); true when it dropped any.
template <class Items, class IsCall>
bool drop_calls_past(Items& items, std::uint64_t& left, IsCall is_call) {
  const auto size = items.size();
  std::erase_if(items, [&](const auto& item) {
    if (!is_call(item)) return false;
    if (left == 0) return true;
    --left;
    return false;
  });
  return items.size() != size;
}

}  // namespace

void apply_output_rules(ResponseObject& object, const EchoedSettings& echo) {
  if (object.status == "completed" && !echo.prefix_items.empty()) {
    object.output.insert(object.output.begin(), echo.prefix_items.begin(), echo.prefix_items.end());
  }
  if (!echo.max_tool_calls) return;
  std::uint64_t left = *echo.max_tool_calls;
  const bool cut_values = drop_calls_past(object.output, left, is_function_call);
  const bool cut_records = drop_calls_past(object.typed_output, left,
                                           [](const ResponsesOutputItem& item) { return item.type == "function_call"; });
  if (cut_values || cut_records) {
    object.status = "incomplete";
    object.cut_at_tool_limit = true;
    object.completed_at.reset();
  }
}

namespace {

void string_or_null(json::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}

void number_or_null(json::Writer& w, const std::optional<std::uint32_t>& v) {
  if (v) w.u64(*v);
  else w.null();
}

void finite_or_null(json::Writer& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) w.f64(*v);
  else w.null();
}

void string_if_set(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

}  // namespace

std::string write_response(const ResponseObject& object, const EchoedSettings& echo) {
  std::string out;
  out.reserve(640 + echo.tools.text().size());
  json::Writer w(out);
  w.begin_object();
  w.key("background");
  w.boolean(echo.background);
  w.key("completed_at");
  if (object.completed_at) w.u64(*object.completed_at);
  else w.null();
  if (echo.conversation_id) {
    w.key("conversation");
    w.begin_object();
    w.key("id");
    w.string(*echo.conversation_id);
    w.key("object");
    w.string("conversation");
    w.end_object();
  }
  w.key("created_at");
  w.u64(object.created_at);
  w.key("error");
  if (object.error) {
    w.begin_object();
    w.key("code");
    w.string(object.error->code);
    w.key("message");
    w.string(object.error->message);
    w.end_object();
  } else {
    w.null();
  }
  w.key("id");
  w.string(object.id);
  w.key("incomplete_details");
  if (object.cut_at_tool_limit) {
    w.begin_object();
    w.key("reason");
    w.string("max_tool_calls");
    w.end_object();
  } else {
    w.null();
  }
  w.key("instructions");
  string_or_null(w, echo.instructions);
  w.key("max_output_tokens");
  number_or_null(w, echo.max_output_tokens);
  w.key("max_tool_calls");
  number_or_null(w, echo.max_tool_calls);
  w.key("metadata");
  w.begin_object();
  for (const auto& [key, value] : echo.metadata) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  w.key("model");
  w.string(object.model);
  w.key("object");
  w.string("response");
  w.key("output");
  w.begin_array();
  for (const json::Value& item : object.output) w.value(item);
  for (const ResponsesOutputItem& item : object.typed_output) item.write(w);
  w.end_array();
  w.key("parallel_tool_calls");
  w.boolean(echo.parallel_tool_calls);
  w.key("previous_response_id");
  string_or_null(w, echo.previous_response_id);
  string_if_set(w, "prompt_cache_key", echo.prompt_cache_key);
  string_if_set(w, "prompt_cache_retention", echo.prompt_cache_retention);
  w.key("reasoning");
  if (echo.reasoning) {
    w.begin_object();
    w.key("effort");
    string_or_null(w, echo.reasoning->effort);
    w.key("summary");
    string_or_null(w, echo.reasoning->summary);
    w.end_object();
  } else {
    w.null();
  }
  string_if_set(w, "safety_identifier", echo.safety_identifier);
  string_if_set(w, "service_tier", echo.service_tier);
  w.key("status");
  w.string(object.status);
  w.key("store");
  w.boolean(echo.store);
  w.key("temperature");
  finite_or_null(w, echo.temperature);
  w.key("text");
  if (echo.text) {
    w.value(*echo.text);
  } else {
    w.raw(R"({"format":{"type":"text"}})");
  }
  w.key("tool_choice");
  if (echo.tool_choice) {
    w.value(*echo.tool_choice);
  } else {
    w.string("auto");
  }
  w.key("tools");
  w.raw(echo.tools.text());
  w.key("top_p");
  finite_or_null(w, echo.top_p);
  w.key("truncation");
  w.string(echo.truncation);
  if (object.usage) {
    w.key("usage");
    object.usage->write(w);
  }
  w.end_object();
  return out;
}

std::vector<std::string> output_item_ids(const ResponseObject& object) {
  std::vector<std::string> ids;
  ids.reserve(object.output.size() + object.typed_output.size());
  for (const json::Value& item : object.output) {
    const auto id = item.is_object() ? item.find("id") : item.end();
    ids.push_back(item.is_object() && id != item.end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  for (const ResponsesOutputItem& item : object.typed_output) ids.push_back(item.id.value_or(std::string()));
  return ids;
}

json::Value created_response(std::string_view id, std::string_view model) {
  return {{"id", id}, {"status", "in_progress"}, {"model", model}};
}

ResponsesUsage responses_usage(const ChatUsage& usage) {
  return {usage.prompt_tokens, usage.completion_tokens, usage.total_tokens};
}

}  // namespace morlith::responses
