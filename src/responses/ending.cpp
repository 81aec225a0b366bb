#include "responses/ending.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/ascii.hpp"
#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "session/session_store.hpp"

namespace morlith::responses {
namespace {

// Whether the upstream's 400 answer `body` says the request does not fit
// the model's context: the code "context_length_exceeded" (the error's
// own, or the body's when it has no error object), or a message that says
// the maximum context length is exceeded, as open-model servers word it
// ("This model's maximum context length is 8192 tokens. However, ...")
// without such a code. A body that is not JSON is its message.
bool context_full(std::string_view body) {
  constexpr std::string_view kCode = "context_length_exceeded";
  constexpr std::string_view kMessage = "maximum context length";
  const auto said = [&](std::string_view message) {
    return to_ascii_lower(message).find(kMessage) != std::string::npos;
  };
  const auto parsed = json::parse(body);
  if (!parsed) return said(body);
  const json::Value* error = json::member(*parsed, "error");
  if (error != nullptr && error->is_string()) return said(error->get_ref<const std::string&>());
  if (error == nullptr || !error->is_object()) error = &*parsed;
  const std::string* code = json::string_member(*error, "code");
  const std::string* message = json::string_member(*error, "message");
  return (code != nullptr && *code == kCode) || (message != nullptr && said(*message));
}

// The one table of the codes a failed response carries: only codes the
// API itself sends, which typed clients decode; the detail goes in the
// message.
std::string code_of(std::optional<unsigned> upstream_status, std::string_view body = {}) {
  if (upstream_status == 429u) return "rate_limit_exceeded";
  if (upstream_status == 400u && context_full(body)) return "context_length_exceeded";
  return "server_error";
}

bool unfinished(std::string_view status) { return status == "queued" || status == "in_progress"; }

}  // namespace

ResponseError upstream_status_error(unsigned status, std::string_view body) {
  return ResponseError{code_of(status, body),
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
