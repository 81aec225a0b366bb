/*
 * Stateless helpers: map_effort picks the Chat reasoning options for an effort string,
 * fmt_thinking and format_usage build log fragments, and resolve_model looks a client name up in
 * the model map.
 */
#include "types/conversions.hpp"

namespace morlith {
namespace {

json::Value thinking_of(const char* type) {
  json::Value v = json::Value::object();
  v["type"] = type;
  return v;
}

void append_count(std::string& out, std::string_view label, std::uint32_t n) {
  out += label;
  out += std::to_string(n);
}

}  // namespace

EffortOptions map_effort(std::optional<std::string_view> effort) {
  // Comparing an optional to a literal is false when it is empty, so an absent effort reaches the
  // disabled return.
  if (effort == "high") return {"high", thinking_of("enabled")};
  if (effort == "xhigh") return {"max", thinking_of("enabled")};
  return {std::nullopt, thinking_of("disabled")};
}

std::string_view fmt_thinking(const std::optional<json::Value>& thinking) {
  if (!thinking) return "-";
  if (thinking->is_object()) {
    auto type = thinking->find("type");
    if (type != thinking->end() && type->is_string() && type->get_ref<const std::string&>() == "disabled") {
      return "off";
    }
  }
  return "on";
}

std::string format_usage(const std::optional<ChatUsage>& usage) {
  if (!usage) return "?";
  std::string out;
  append_count(out, "in=", usage->prompt_tokens);
  append_count(out, " out=", usage->completion_tokens);
  const auto& details = usage->completion_tokens_details;
  // value_or(0) treats absent and zero alike, so a present zero prints nothing; in 10, out 5,
  // reasoning 0 gives "in=10 out=5".
  if (details && details->reasoning_tokens.value_or(0) != 0) {
    append_count(out, " reason=", *details->reasoning_tokens);
  }
  if (usage->prompt_cache_hit_tokens.value_or(0) != 0) append_count(out, " hit=", *usage->prompt_cache_hit_tokens);
  if (usage->prompt_cache_miss_tokens.value_or(0) != 0) append_count(out, " miss=", *usage->prompt_cache_miss_tokens);
  return out;
}

std::string resolve_model(const std::string& requested, const ModelMap& map) {
  auto it = map.find(requested);
  // One exact lookup; a missing name comes back unchanged.
  return it != map.end() ? it->second : requested;
}

}  // namespace morlith
