#include "stream/image_description.hpp"

#include "json/writer.hpp"

namespace morlith {

SseEvent SseState::stamp(std::string_view name, json::Value payload) {
  ++sequence_;
  payload["type"] = name;
  payload["sequence_number"] = sequence_;
  return SseEvent{std::string(name), json::to_string(payload)};
}

SseEvent SseState::response_created(std::string_view response_id, std::string_view model) {
  return stamp("response.created",
               {{"response", {{"id", response_id}, {"status", "in_progress"}, {"model", model}}}});
}

SseEvent SseState::response_in_progress(std::string_view response_id) {
  return stamp("response.in_progress", {{"response", {{"id", response_id}, {"status", "in_progress"}}}});
}

SseEvent SseState::output_item_added(std::uint64_t output_index, std::string_view item_id,
                                     std::string_view item_type, json::Value extra) {
  json::Value item{{"type", item_type}, {"id", item_id}, {"status", "in_progress"}};
  if (extra.is_object()) {
    for (auto& [k, v] : extra.get_ref<json::Value::object_t&>()) item[k] = std::move(v);
  }
  return stamp("response.output_item.added", {{"output_index", output_index}, {"item", std::move(item)}});
}

SseEvent SseState::content_part_added(std::string_view item_id, std::uint64_t output_index,
                                      std::uint64_t content_index, json::Value part) {
  return stamp("response.content_part.added", {{"item_id", item_id},
                                               {"output_index", output_index},
                                               {"content_index", content_index},
                                               {"part", std::move(part)}});
}

SseEvent SseState::output_text_delta(std::string_view item_id, std::uint64_t output_index,
                                     std::uint64_t content_index, std::string_view delta) {
  return stamp("response.output_text.delta", {{"item_id", item_id},
                                              {"output_index", output_index},
                                              {"content_index", content_index},
                                              {"delta", delta}});
}

SseEvent SseState::output_text_done(std::string_view item_id, std::uint64_t output_index,
                                    std::uint64_t content_index, std::string_view text) {
  return stamp("response.output_text.done", {{"item_id", item_id},
                                             {"output_index", output_index},
                                             {"content_index", content_index},
                                             {"text", text},
                                             {"logprobs", json::Value::array()}});
}

SseEvent SseState::content_part_done(std::string_view item_id, std::uint64_t output_index,
                                     std::uint64_t content_index, json::Value part) {
  return stamp("response.content_part.done", {{"item_id", item_id},
                                              {"output_index", output_index},
                                              {"content_index", content_index},
                                              {"part", std::move(part)}});
}

SseEvent SseState::output_item_done(std::uint64_t output_index, json::Value item) {
  return stamp("response.output_item.done", {{"output_index", output_index}, {"item", std::move(item)}});
}

SseEvent SseState::response_completed(json::Value response) {
  return stamp("response.completed", {{"response", std::move(response)}});
}

std::vector<SseEvent> image_description_events(std::string_view response_id, std::string_view model,
                                               std::string_view message_id, std::string_view text,
                                               json::Value final_response) {
  auto part = [](std::string_view t) {
    return json::Value{{"type", "output_text"},
                       {"text", t},
                       {"annotations", json::Value::array()},
                       {"logprobs", json::Value::array()}};
  };
  SseState s;
  std::vector<SseEvent> events;
  events.reserve(9);
  events.push_back(s.response_created(response_id, model));
  events.push_back(s.response_in_progress(response_id));
  events.push_back(s.output_item_added(0, message_id, "message",
                                       {{"role", "assistant"}, {"content", json::Value::array()}}));
  events.push_back(s.content_part_added(message_id, 0, 0, part("")));
  events.push_back(s.output_text_delta(message_id, 0, 0, text));
  events.push_back(s.output_text_done(message_id, 0, 0, text));
  events.push_back(s.content_part_done(message_id, 0, 0, part(text)));
  events.push_back(s.output_item_done(0, {{"type", "message"},
                                          {"id", message_id},
                                          {"role", "assistant"},
                                          {"status", "completed"},
                                          {"content", json::Value::array({part(text)})}}));
  events.push_back(s.response_completed(std::move(final_response)));
  return events;
}

}  // namespace morlith
