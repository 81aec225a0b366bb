#include "stream/events.hpp"

#include "json/writer.hpp"

namespace morlith {

SseEvent event_with_sequence(std::uint32_t& counter, std::string_view name, json::Value payload) {
  ++counter;
  if (payload.is_object()) payload["sequence_number"] = counter;
  return SseEvent{std::string(name), json::to_string(payload)};
}

SseEvent event_with_response(std::uint32_t& counter, std::string_view name, std::string_view response_text) {
  ++counter;
  std::string data;
  json::Writer w(data);
  w.begin_object();  // the keys in the order the writer sorts them
  w.key("response");
  w.raw(response_text);
  w.key("sequence_number");
  w.u64(counter);
  w.key("type");
  w.string(name);
  w.end_object();
  return SseEvent{std::string(name), std::move(data)};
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
