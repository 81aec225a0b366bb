#include "handlers/stored_responses.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "responses/admission.hpp"
#include "http/event_list.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "stream/events.hpp"

namespace morlith::handlers {
namespace {

using responses::validate_response_include;

constexpr std::string_view kObfuscation = "relay_replay";

using json::string_member_or;

// The non-empty string "text" of a part, or nothing.
const std::string* part_text(const json::Value& part) {
  const std::string* text = json::string_member(part, "text");
  return text != nullptr && !text->empty() ? text : nullptr;
}

http::Response not_cancellable(std::string_view response_id, std::string_view message) {
  json::Value body = {{"error",
                       {{"code", "response_not_cancellable"},
                        {"message", fmt::format("Response {} cannot be cancelled because {}", response_id, message)},
                        {"type", "invalid_request_error"}}}};
  return http::json(409, json::to_string(body));
}

// The events of one output item at `index`.
void push_item_events(std::vector<SseEvent>& events, const json::Value& item, std::uint64_t index,
                      bool obfuscation, std::uint32_t& counter) {
  const std::string type = string_member_or(item, "type", "");
  const std::string item_id = string_member_or(item, "id", "");

  json::Value added = item;
  if (added.is_object()) {
    added["status"] = "in_progress";
    if (type == "message") added["content"] = json::Value::array();
    if (type == "function_call") added["arguments"] = "";
  }
  push_replay_event(events, "response.output_item.added",
                    {{"item", std::move(added)}, {"output_index", index}, {"type", "response.output_item.added"}},
                    obfuscation, counter);

  auto content = item.is_object() ? item.find("content") : item.end();
  const bool has_parts = item.is_object() && content != item.end() && content->is_array();
  if (type == "message" && has_parts) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      const json::Value& part = (*content)[i];
      const std::string* text = part_text(part);
      if (!text || string_member_or(part, "type", "") != "output_text") continue;
      push_replay_event(events, "response.output_text.delta",
                        {{"content_index", i},
                         {"delta", *text},
                         {"item_id", item_id},
                         {"output_index", index},
                         {"type", "response.output_text.delta"}},
                        obfuscation, counter);
    }
  } else if (type == "reasoning" && has_parts) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      const json::Value& part = (*content)[i];
      const std::string* text = part_text(part);
      const std::string part_type = string_member_or(part, "type", "");
      if (!text || (part_type != "summary_text" && part_type != "reasoning_text")) continue;
      push_replay_event(events, "response.reasoning_summary_text.delta",
                        {{"content_index", i},
                         {"delta", *text},
                         {"item_id", item_id},
                         {"output_index", index},
                         {"type", "response.reasoning_summary_text.delta"}},
                        obfuscation, counter);
    }
  } else if (type == "function_call") {
    const std::string arguments = string_member_or(item, "arguments", "");
    if (!arguments.empty()) {
      push_replay_event(events, "response.function_call_arguments.delta",
                        {{"delta", arguments},
                         {"item_id", item_id},
                         {"output_index", index},
                         {"type", "response.function_call_arguments.delta"}},
                        obfuscation, counter);
    }
  }

  push_replay_event(events, "response.output_item.done",
                    {{"item", item}, {"output_index", index}, {"type", "response.output_item.done"}}, obfuscation,
                    counter);
}

}  // namespace

http::Response response_not_found(std::string_view response_id) {
  json::Value body = {{"error",
                       {{"code", "not_found"},
                        {"message", fmt::format("No response found with id {}", response_id)},
                        {"param", "response_id"},
                        {"type", "invalid_request_error"}}}};
  return http::json(404, json::to_string(body));
}

void push_replay_event(std::vector<SseEvent>& events, std::string_view event_type, json::Value data,
                       bool include_obfuscation, std::uint32_t& counter) {
  if (include_obfuscation && data.is_object()) data["obfuscation"] = kObfuscation;
  events.push_back(event_with_sequence(counter, event_type, std::move(data)));
}

std::vector<SseEvent> replay_events(const json::Value& response, bool include_obfuscation) {
  std::vector<SseEvent> events;
  std::uint32_t counter = 0;
  push_replay_event(events, "response.created",
                    {{"response",
                      {{"id", string_member_or(response, "id", "resp_unknown")},
                       {"model", string_member_or(response, "model", "unknown")},
                       {"object", "response"},
                       {"status", "in_progress"}}},
                     {"type", "response.created"}},
                    include_obfuscation, counter);
  if (response.is_object()) {
    auto output = response.find("output");
    if (output != response.end() && output->is_array()) {
      for (std::size_t i = 0; i < output->size(); ++i) {
        push_item_events(events, (*output)[i], i, include_obfuscation, counter);
      }
    }
  }
  push_replay_event(events, "response.completed", {{"response", response}, {"type", "response.completed"}},
                    include_obfuscation, counter);
  return events;
}

http::Response replay_response_stream(const json::Value& response, bool include_obfuscation,
                                      std::optional<std::uint64_t> starting_after) {
  std::vector<SseEvent> events = replay_events(response, include_obfuscation);
  std::vector<std::string> chunks;
  chunks.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint64_t position = i + 1;
    if (starting_after && position <= *starting_after) continue;
    chunks.push_back(events[i].to_wire());
  }
  return http::event_stream(http::event_list(std::move(chunks)));
}

http::Response handle_get_response(const AppState& state, std::string_view response_id,
                                   const RetrieveResponseQuery& query) {
  if (auto ok = validate_response_include(query.include); !ok) return std::move(ok.error());
  std::optional<json::Value> stored = state.session_store->get_response(std::string(response_id));
  if (!stored) return response_not_found(response_id);
  if (!query.stream) return http::json(200, json::to_string(*stored));
  return replay_response_stream(*stored, query.include_obfuscation.value_or(false), query.starting_after);
}

http::Response handle_delete_response(const AppState& state, std::string_view response_id) {
  const std::string id(response_id);
  // The job goes first: once discarded it can no longer store the response
  // again after it has been removed. A job that was still running had
  // stored its response (it may already have removed it again itself).
  const bool had_job = state.background_jobs->discard(id);
  const bool existed = state.session_store->delete_response(id);
  if (!existed && !had_job) return response_not_found(response_id);
  json::Value body = {{"deleted", true}, {"id", id}, {"object", "response.deleted"}};
  return http::json(200, json::to_string(body));
}

http::Response handle_cancel_response(const AppState& state, std::string_view response_id) {
  const std::string id(response_id);
  std::optional<json::Value> stored = state.session_store->get_response(id);
  if (!stored) return response_not_found(response_id);
  const std::string status = string_member_or(*stored, "status", "completed");
  if (status != "queued" && status != "in_progress") {
    return not_cancellable(response_id, fmt::format("it is {}", status));
  }
  std::shared_ptr<BackgroundJob> job = state.background_jobs->remove(id);
  if (!job) {
    // The job may have ended between the two reads: report what it left.
    const std::string now = state.session_store->response_status(id).value_or("completed");
    if (now != "queued" && now != "in_progress") return not_cancellable(response_id, fmt::format("it is {}", now));
    return not_cancellable(response_id, "it has no background job to stop");
  }
  job->abort();
  (*stored)["status"] = "cancelled";
  state.session_store->save_response(id, *stored);
  return http::json(200, json::to_string(*stored));
}

}  // namespace morlith::handlers
