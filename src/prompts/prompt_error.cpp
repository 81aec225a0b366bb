/*
 * Builds each kind of prompt failure as a PromptError holding a message, a machine-readable code
 * and an HTTP status. It also turns any PromptError into a JSON error response. The 400 kinds go
 * through invalid_prompt, which fixes their code and status; the not-found and read-failure kinds
 * set their own.
 */
#include "prompts/prompt_error.hpp"

#include <fmt/format.h>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace morlith::prompts {
namespace {

// Every 400 kind shares the code "invalid_prompt"; param keeps its default.
PromptError invalid_prompt(std::string message) {
  return PromptError{.message = std::move(message), .code = "invalid_prompt", .status = 400};
}

}  // namespace

http::Response PromptError::into_response() const {
  // type is always "invalid_request_error", whatever the status, so a 404 or 500 answer carries it
  // too.
  json::Value body = {{"error",
                       {{"code", code}, {"message", message}, {"param", param}, {"type", "invalid_request_error"}}}};
  return http::json(status, json::to_string(body));
}

PromptError invalid_key(std::string_view value, std::string_view label) {
  return invalid_prompt(fmt::format("Invalid {}: {}", label, value));
}

PromptError prompt_not_found(std::string_view id) {
  return PromptError{.message = fmt::format("No prompt found with id {}", id), .code = "not_found", .status = 404};
}

PromptError prompt_read_failed(std::string_view id, std::string_view reason) {
  return PromptError{
      .message = fmt::format("Failed to read prompt {}: {}", id, reason), .code = "internal_error", .status = 500};
}

PromptError prompt_json_invalid(std::string_view id, std::string_view reader_message) {
  return invalid_prompt(fmt::format("Prompt {} JSON is invalid: {}", id, reader_message));
}

PromptError prompt_not_id_or_object() { return invalid_prompt("prompt must be a string id or an object"); }

PromptError invalid_prompt_object(std::string_view reader_message) {
  return invalid_prompt(fmt::format("Invalid prompt object: {}", reader_message));
}

PromptError prompt_unresolved() { return invalid_prompt("prompt must resolve to instructions or input_prefix"); }

PromptError prompt_too_large(std::size_t limit) {
  return invalid_prompt(fmt::format("Rendered prompt exceeds {} bytes", limit));
}

}  // namespace morlith::prompts
