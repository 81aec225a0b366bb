#include "handlers/stored_responses.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "responses/admission.hpp"
#include "responses/ending.hpp"
#include "responses/object.hpp"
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
  // The stored object as it was while in progress, before any output.
  w.created(responses::write_response(responses::stored_object(response, "in_progress"), response));
  const json::Value* output = json::member(response, "output");
  if (output != nullptr && output->is_array()) {
    for (std::size_t i = 0; i < output->size(); ++i) w.finished_item(i, (*output)[i]);
  }
  w.finished(string_member_or(response, "status", "completed"), json::to_string(response));
  return events;
}

namespace {

// replay_response_stream()'s chunks: the replay without the events numbered
// up to `starting_after`.
std::vector<std::string> replay_chunks(const json::Value& response, bool include_obfuscation,
                                       std::optional<std::uint64_t> starting_after) {
  std::vector<SseEvent> events = replay_events(response, include_obfuscation);
  std::vector<std::string> chunks;
  chunks.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint64_t position = i + 1;
    if (starting_after && position <= *starting_after) continue;
    chunks.push_back(events[i].to_wire());
  }
  return chunks;
}

bool unfinished(std::string_view status) { return status == "queued" || status == "in_progress"; }

// How often a followed response's status is looked at.
constexpr std::chrono::milliseconds kFollowPoll{100};

// The replay of a response that is still queued or in progress: it waits,
// looking at the store, until the response has finished or nothing
// answers it any more, then replays what the response became; a response
// deleted meanwhile ends the stream with nothing. The client's leaving
// cancels the wait; the server's stop ends it at once.
class FollowedReplay final : public http::EventSource {
 public:
  FollowedReplay(SessionStore sessions, responses::Answering answering, std::string id, bool include_obfuscation,
                 std::optional<std::uint64_t> starting_after)
      : sessions_(std::move(sessions)),
        answering_(std::move(answering)),
        id_(std::move(id)),
        include_obfuscation_(include_obfuscation),
        starting_after_(starting_after) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (done_) co_return std::nullopt;
    // Only the status is read while waiting; the object once, at the end.
    // The status is read before the look at who answers: an answer saved
    // in between is read with the object.
    while (unfinished(sessions_.response_status(id_).value_or("")) && answering_(id_)) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kFollowPoll);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    done_ = true;
    std::optional<json::Value> stored = sessions_.get_response(id_);
    if (!stored) co_return std::nullopt;
    std::string wire;
    for (const std::string& chunk : replay_chunks(*stored, include_obfuscation_, starting_after_)) wire += chunk;
    if (wire.empty()) co_return std::nullopt;
    co_return wire;
  }

  // The stream only waits on others: it need not hold the server's stop up.
  bool ends_at_server_stop() const override { return true; }

  // The server stops while the response is followed: the stream ends as a
  // live stream does then, in "response.failed" ("the server is shutting
  // down"; the object as stored, failed; nothing is stored),
  // after "response.created" unless `starting_after` skips it. The failure
  // always goes out, numbered after `starting_after` where that is further.
  std::optional<std::string> on_server_stop() override {
    if (done_) return std::nullopt;
    done_ = true;
    std::optional<json::Value> stored = sessions_.get_response(id_);
    if (!stored) return std::nullopt;
    std::vector<SseEvent> events;
    std::uint32_t counter = 0;
    EventWriter w(counter, events, include_obfuscation_);
    if (starting_after_.value_or(0) == 0) {
      w.created(responses::write_response(responses::stored_object(*stored, "in_progress"), *stored));
    } else {
      counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(*starting_after_, UINT32_MAX - 1));
    }
    responses::ResponseObject failed = responses::stored_object(*stored, "failed");
    responses::Ending::shut_down().apply(failed);
    w.failed(responses::write_response(failed, *stored));
    std::string wire;
    for (const SseEvent& e : events) wire += e.to_wire();
    return wire;
  }

 private:
  SessionStore sessions_;
  responses::Answering answering_;
  std::string id_;
  bool include_obfuscation_;
  std::optional<std::uint64_t> starting_after_;
  bool done_ = false;  // the replay (or the closing) has been given
};

}  // namespace

http::Response replay_response_stream(const json::Value& response, bool include_obfuscation,
                                      std::optional<std::uint64_t> starting_after) {
  return http::event_stream(http::event_list(replay_chunks(response, include_obfuscation, starting_after)));
}

http::Response handle_get_response(const AppState& state, std::string_view response_id,
                                   const RetrieveResponseQuery& query) {
  if (auto ok = validate_response_include(query.include); !ok) return std::move(ok.error());
  std::optional<json::Value> stored = state.session_store->get_response(std::string(response_id));
  if (!stored) return response_not_found(response_id);
  if (!query.stream) return http::json(200, json::to_string(*stored));
  const bool obfuscation = query.include_obfuscation.value_or(false);
  if (unfinished(string_member_or(*stored, "status", ""))) {
    return http::event_stream(std::make_shared<FollowedReplay>(*state.session_store, responses::answering_of(state),
                                                               std::string(response_id), obfuscation,
                                                               query.starting_after));
  }
  return replay_response_stream(*stored, obfuscation, query.starting_after);
}

http::Response handle_delete_response(const AppState& state, std::string_view response_id) {
  const std::string id(response_id);
  // A job still running is stopped; whatever it saves from now on only
  // replaces a response that is still stored, so the response stays gone.
  // A job that was still running had stored its response.
  const bool had_job = state.background_jobs->abort(id);
  const bool existed = state.session_store->delete_response(id);
  if (!existed && !had_job) return response_not_found(response_id);
  json::Value body = {{"deleted", true}, {"id", id}, {"object", "response.deleted"}};
  return http::json(200, json::to_string(body));
}

http::Response handle_cancel_response(const AppState& state, std::string_view response_id) {
  const std::string id(response_id);
  // Only a background job can be stopped. Its response is marked in one
  // step with the look at its status, so a job that has saved its answer
  // meanwhile keeps it (and the cancel reports what it found); once marked,
  // the job can no longer save over it.
  const bool has_job = state.background_jobs->contains(id);
  std::string status;
  std::optional<json::Value> cancelled;
  const bool found = state.session_store->update_response(id, [&](json::Value& stored) {
    status = string_member_or(stored, "status", "completed");
    if (!has_job || (status != "queued" && status != "in_progress")) return;
    responses::Ending::cancelled().settle(stored);
    cancelled = stored;
  });
  if (!found) return response_not_found(response_id);
  if (status != "queued" && status != "in_progress") {
    return not_cancellable(response_id, fmt::format("it is {}", status));
  }
  if (!cancelled) return not_cancellable(response_id, "it has no background job to stop");
  if (std::shared_ptr<BackgroundJob> job = state.background_jobs->remove(id)) job->abort();
  return http::json(200, json::to_string(*cancelled));
}

}  // namespace morlith::handlers
