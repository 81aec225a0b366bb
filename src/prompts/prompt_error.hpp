// File: prompts/prompt_error.hpp
//
// PromptError: the error of every prompt-template operation (the lookup and
// reading of a template, the prompt reference of a create-response request).
// It carries the HTTP status and renders its own answer:
//   {"error":{"code":...,"message":...,"param":"prompt","type":"invalid_request_error"}}
//
// The kinds, each with its constructor:
//   invalid_key()            400 invalid_prompt  "Invalid prompt id: ../x"
//   prompt_not_found()       404 not_found       "No prompt found with id greet"
//   prompt_read_failed()     500 internal_error  "Failed to read prompt greet: <reason>"
//   prompt_json_invalid()    400 invalid_prompt  "Prompt greet JSON is invalid: <reader message>"
//   prompt_not_id_or_object() 400 invalid_prompt "prompt must be a string id or an object"
//   invalid_prompt_object()  400 invalid_prompt  "Invalid prompt object: <reader message>"
//   prompt_unresolved()      400 invalid_prompt  "prompt must resolve to instructions or input_prefix"
//   prompt_too_large()       400 invalid_prompt  "Rendered prompt exceeds 1048576 bytes"
//
// Example:
//   PromptError e = prompt_not_found("greet");
//   // e.status == 404, e.code == "not_found", e.param == "prompt"
//   co_return e.into_response();
#pragma once

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace morlith::prompts {

struct [[nodiscard]] PromptError {
  std::string message;
  std::string param = "prompt";
  std::string code;
  unsigned status = 400;

  // into_response()
  //
  // `status` with the JSON body above (keys sorted, "application/json").
  [[nodiscard]] http::Response into_response() const;

  bool operator==(const PromptError&) const = default;
};

// `label` is "prompt id" or "prompt version"; `value` is written unchanged.
[[nodiscard]] PromptError invalid_key(std::string_view value, std::string_view label);
[[nodiscard]] PromptError prompt_not_found(std::string_view id);
[[nodiscard]] PromptError prompt_read_failed(std::string_view id, std::string_view reason);
[[nodiscard]] PromptError prompt_json_invalid(std::string_view id, std::string_view reader_message);
[[nodiscard]] PromptError prompt_not_id_or_object();
[[nodiscard]] PromptError invalid_prompt_object(std::string_view reader_message);
[[nodiscard]] PromptError prompt_unresolved();
// `limit`: the most bytes the rendered texts may hold.
[[nodiscard]] PromptError prompt_too_large(std::size_t limit);

}  // namespace morlith::prompts
