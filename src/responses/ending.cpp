#include "responses/ending.hpp"

#include <fmt/format.h>

#include <utility>

#include "json/access.hpp"
#include "json/value.hpp"
#include "session/session_store.hpp"

namespace morlith::responses {
namespace {

// The one table of the codes a failed response carries: only codes of the
// API's own list, which typed clients decode; the detail goes in the
// message.
std::string code_of(std::optional<unsigned> upstream_status) {
  return upstream_status == 429u ? "rate_limit_exceeded" : "server_error";
}

bool unfinished(std::string_view status) { return status == "queued" || status == "in_progress"; }

}  // namespace

ResponseError upstream_status_error(unsigned status, std::string_view body) {
  return ResponseError{code_of(status),
                       body.empty() ? fmt::format("upstream {}", status) : fmt::format("upstream {}: {}", status, body)};
}

ResponseError server_error(std::string message) { return ResponseError{code_of(std::nullopt), std::move(message)}; }

Ending Ending::failed(ResponseError error) { return Ending("failed", std::move(error)); }

Ending Ending::shut_down() { return failed(server_error("the server is shutting down")); }

Ending Ending::incomplete() { return Ending("incomplete", std::nullopt); }

Ending Ending::cancelled() { return Ending("cancelled", std::nullopt); }

void Ending::apply(ResponseObject& object) const {
  object.status = status_;
  object.error = error_;
  object.completed_at.reset();
  object.cut_at_tool_limit = false;
}

void Ending::settle(json::Value& stored) const {
  if (!stored.is_object()) return;
  stored["status"] = status_;
  if (error_) {
    stored["error"] = {{"code", error_->code}, {"message", error_->message}};
  } else {
    stored["error"] = nullptr;
  }
  stored["completed_at"] = nullptr;
  stored["incomplete_details"] = nullptr;
}

bool settle_stored(SessionStore& sessions, const std::string& id, const Ending& ending) {
  bool settled = false;
  sessions.update_response(id, [&](json::Value& stored) {
    if (!unfinished(json::string_member_or(stored, "status", ""))) return;
    ending.settle(stored);
    settled = true;
  });
  return settled;
}

}  // namespace morlith::responses
