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
// servers use: "maximum context length" as one phrase (the hosted API and
// vLLM: "This model's maximum context length is 8192 tokens. However,
// ..."), or, within one sentence, a context length, size or window and a
// word of going past it ("request (9000 tokens) exceeds the available
// context size (8192 tokens)", "the input is longer than the model's
// context length"). A limit named beside the context ("the maximum value
// for `max_tokens` is less than the `context_window`") is not a full one.
bool says_context_full(std::string_view message) {
  constexpr std::string_view kContext[] = {"context length", "context size", "context window",
                                           "context_length", "context_size", "context_window"};
  constexpr std::string_view kPast[] = {"exceed",      "longer than", "too long",   "too large",  "too big",
                                        "larger than", "greater than", "more than", "not enough", "overflow",
                                        "beyond"};
  const std::string text = to_ascii_lower(message);
  if (text.find("maximum context length") != std::string::npos) return true;
  const auto any_in = [](std::string_view sentence, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [sentence](std::string_view w) { return sentence.find(w) != std::string_view::npos; });
  };
  // Sentences end at a full stop before a space, a semicolon or a line
  // break: "gpt-4.1" or "0.5" stay whole.
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ';' && rest[end] != '\n' &&
           !(rest[end] == '.' && (end + 1 == rest.size() || rest[end + 1] == ' '))) {
      ++end;
    }
    const std::string_view sentence = rest.substr(0, end);
    if (any_in(sentence, kContext) && any_in(sentence, kPast)) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// Whether an error's own "code" names no fault of its own, so that its
// message decides: none, a number (vLLM's 400), digits, or a code that only
// says the request was refused ("invalid_request_error", "BadRequestError").
bool generic_code(const json::Value* code) {
  if (code == nullptr || !code->is_string()) return true;
  std::string name;
  for (char c : code->get_ref<const std::string&>()) {
    if (c != '_' && c != '-' && c != ' ') name += ascii_lower(c);
  }
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  constexpr std::string_view kGeneric[] = {"invalidrequesterror", "invalidrequest", "badrequesterror", "badrequest"};
  return std::find(std::begin(kGeneric), std::end(kGeneric), name) != std::end(kGeneric);
}

// Whether the upstream's error answer (`status`, `body`) says the request
// does not fit the model's context window: an error whose "code" or "type"
// names a full context (kContextKinds), at any 4xx or 5xx; or, at 400 and
// 413, an error message that says so (says_context_full()), unless the
// error's own "code" names another fault (an "invalid_function_parameters"
// keeps its code whatever its message says). The error is the body's
// "error" object, else the body itself; an "error" text, and a body that is
// not JSON, are a message.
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
  if (!by_message || !generic_code(json::member(*error, "code"))) return false;
  const std::string* message = json::string_member(*error, "message");
  return message != nullptr && says_context_full(*message);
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
