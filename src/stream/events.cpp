#include "stream/events.hpp"

#include "json/writer.hpp"

namespace morlith {

SseEvent event_with_sequence(std::uint32_t& counter, std::string_view name, json::Value payload) {
  ++counter;
  if (payload.is_object()) payload["sequence_number"] = counter;
  return SseEvent{std::string(name), json::to_string(payload)};
}

json::Value response_tool_call_json(const ResponsesOutputItem& item, bool in_progress) {
  json::Value v = item.to_value();
  if (in_progress) {
    v["status"] = "in_progress";
    if (item.arguments) v["arguments"] = std::string();
  }
  return v;
}

}  // namespace morlith
