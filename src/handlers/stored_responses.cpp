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

using json::string_member_or;

http::Response not_cancellable(std::string_view response_id, std::string_view message) {
  json::Value body = {{"error",
                       {{"code", "response_not_cancellable"},
                        {"message", fmt::format("Response {} cannot be cancelled because {}", response_id, message)},
                        {"type", "invalid_request_error"}}}};
  return http::json(409, json::to_string(body));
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

std::vector<SseEvent> replay_events(const json::Value& response, bool include_obfuscation) {
  std::vector<SseEvent> events;
  std::uint32_t counter = 0;
  EventWriter w(counter, events, include_obfuscation);
  w.response("response.created", {{"id", string_member_or(response, "id", "resp_unknown")},
                                  {"model", string_member_or(response, "model", "unknown")},
                                  {"object", "response"},
                                  {"status", "in_progress"}});
  const json::Value* output = json::member(response, "output");
  if (output != nullptr && output->is_array()) {
    for (std::size_t i = 0; i < output->size(); ++i) w.finished_item(i, (*output)[i]);
  }
  w.response("response.completed", response);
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
