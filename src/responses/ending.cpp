#include "responses/ending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "common/ascii.hpp"
#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "session/session_store.hpp"

namespace morlith::responses {
namespace {

// The one table of the codes a failed response carries (code_of()): only
// codes the API itself sends, which typed clients decode; the detail goes
// in the message.
//   rate_limit_exceeded      the upstream answered 429;
//   context_length_exceeded  the upstream says the request does not fit the
//                            model's context window (context_full()), so
//                            that a client tells its user rather than
//                            trying again;
//   server_error             every other failure: an upstream error status,
//                            a failed send, a broken stream, the server's
//                            stop.

// The error kinds that name a full context window: the API's own code, and
// the type llama-server gives its error.
constexpr std::string_view kContextKinds[] = {"context_length_exceeded", "exceed_context_size_error"};

// Whether `message` says the context window is exceeded, in the words
// servers use: a context length, size or window, and a word of going past
// it ("This model's maximum context length is 8192 tokens", "request (9000
// tokens) exceeds the available context size (8192 tokens)", "the input is
// longer than the model's context length").
bool says_context_full(std::string_view message) {
  constexpr std::string_view kContext[] = {"context length", "context size", "context window",
                                           "context_length", "context_size", "context_window"};
  constexpr std::string_view kPast[] = {"exceed", "max", "longer", "too long", "too large", "larger",
                                        "greater", "more than", "not enough", "overflow", "beyond"};
  const std::string text = to_ascii_lower(message);
  const auto any_of = [&text](std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&text](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  return any_of(kContext) && any_of(kPast);
}

// Whether the upstream's error answer (`status`, `body`) says the request
// does not fit the model's context window: an error whose "code" or "type"
// names a full context (kContextKinds), at any 4xx or 5xx; or, at 400 and
// 413, an error message that says so (says_context_full()). The error is
// the body's "error" object, else the body itself; an "error" text, and a
// body that is not JSON, are a message.
bool context_full(unsigned status, std::string_view body) {
  if (status < 400 || status > 599) return false;
  const bool by_message = status == 400 || status == 413;
  const auto parsed = json::parse(body);
  if (!parsed) return by_message && says_context_full(body);
  const json::Value* error = json::member(*parsed, "error");
  if (error != nullptr && error->is_string()) return by_message && says_context_full(error->get_ref<const std::string&>());
  if (error == nullptr || !error->is_object()) error = &*parsed;
  for (const char* member : {"code", "type"}) {
    const std::string* kind = json::string_member(*error, member);
    if (kind != nullptr && std::find(std::begin(kContextKinds), std::end(kContextKinds), *kind) != std::end(kContextKinds)) {
      return true;
    }
  }
  const std::string* message = json::string_member(*error, "message");
  return by_message && message != nullptr && says_context_full(*message);
}

// The code of a failure, by the table above: `upstream_status` and `body`
// are the upstream's error answer, none for a failure without one.
std::string code_of(std::optional<unsigned> upstream_status, std::string_view body = {}) {
  if (upstream_status == 429u) return "rate_limit_exceeded";
  if (upstream_status && context_full(*upstream_status, body)) return "context_length_exceeded";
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
