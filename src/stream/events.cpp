#include "stream/events.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith {

SseEvent event_with_sequence(std::uint32_t& counter, std::string_view name, json::Value payload) {
  ++counter;
  if (payload.is_object()) payload["sequence_number"] = counter;
  return SseEvent{std::string(name), json::to_string(payload)};
}

LocalMcpCall local_mcp_call_from_arguments(std::string_view arguments) {
  auto parsed = json::parse(arguments);
  const json::Value args = parsed ? std::move(*parsed) : json::Value::object();
  // The first present key decides; a non-string value gives the fallback.
  auto pick = [&](std::initializer_list<std::string_view> keys, std::string_view fallback) {
    if (args.is_object()) {
      for (std::string_view key : keys) {
        auto it = args.find(key);
        if (it == args.end()) continue;
        return it->is_string() ? it->get<std::string>() : std::string(fallback);
      }
    }
    return std::string(fallback);
  };
  LocalMcpCall call;
  call.server_label = pick({"server_label", "server_url", "server"}, "remote_mcp");
  call.tool_name = pick({"tool", "name"}, "unknown");
  auto inner = args.is_object() ? args.find("arguments") : args.end();
  call.arguments = args.is_object() && inner != args.end() ? json::to_string(*inner) : "{}";
  return call;
}

ResponseToolCallItem response_tool_call_item(std::string_view call_id, std::string_view name,
                                             std::string_view arguments) {
  ResponseToolCallItem item;
  if (name == "local_computer") {
    auto parsed = json::parse(arguments);
    item.item_type = "computer_call";
    item.id = "cc_" + std::string(call_id);
    item.action = parsed ? std::move(*parsed) : json::Value{{"type", "unknown"}};
  } else if (name == "local_mcp_call") {
    LocalMcpCall call = local_mcp_call_from_arguments(arguments);
    item.item_type = "mcp_tool_call";
    item.id = "mcp_" + std::string(call_id);
    item.name = std::move(call.tool_name);
    item.server_label = std::move(call.server_label);
    item.arguments = std::move(call.arguments);
  } else {
    item.item_type = "function_call";
    item.id = "fc_" + std::string(call_id);
    item.name = name == "apply_patch" ? std::string("exec_command") : std::string(name);
    item.arguments = std::string(arguments);
  }
  return item;
}

json::Value response_tool_call_json(const ResponseToolCallItem& item, std::string_view call_id, bool in_progress) {
  json::Value v{{"type", item.item_type},
                {"id", item.id},
                {"call_id", call_id},
                {"status", in_progress ? "in_progress" : "completed"}};
  if (item.name) v["name"] = *item.name;
  if (item.server_label) v["server_label"] = *item.server_label;
  if (item.arguments) v["arguments"] = in_progress ? std::string() : *item.arguments;
  if (item.action) v["action"] = *item.action;
  return v;
}

}  // namespace morlith
