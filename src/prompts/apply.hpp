// File: prompts/apply.hpp
//
// Applying a prompt template to a create-response request. A request may
// name a template in its "prompt" (a string id, or an object with "id" and
// an optional "version") or carry one inline (an object without "id"),
// with "variables" for the template's placeholders and "instructions" /
// "input_prefix" overriding the template's own texts:
//
//   {"prompt": {"id": "greet", "version": "2", "variables": {"name": "Ann"},
//               "input_prefix": "Context: {{name}}"}}
//
// PromptRegistry::apply_to_request() (declared in prompts/registry.hpp)
// then puts the rendered instructions ahead of the request's own
// instructions (or its "system" text), the rendered input prefix ahead of
// the user's input, and records a file template's id, version and metadata
// in the request's metadata ("prompt_id", "prompt_version",
// "prompt_metadata"). The steps it is made of are here, for reuse and
// tests.
//
// Example:
//   render_variables_within("Count {{n}}", {{"n", 3}}, 100);  // "Count 3"
//   render_variables_within("{{n}}", {{"n", "long"}}, 2);     // nothing
//   join_prompt_text(" a ", "b");                             // "a\n\nb"
//   non_empty("  ");                                          // nothing
//
// Pure functions; thread-safe. See prompts/request_step.hpp for the call
// the create-response entry makes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "prompts/prompt_error.hpp"

namespace morlith {
struct ResponsesInput;
}

namespace morlith::prompts {

// The object form of a request's "prompt". Null texts count as absent.
struct PromptRef {
  std::optional<std::string> id;       // absent: an inline template
  std::optional<std::string> version;  // the version to prefer
  json::Value variables = json::Value::object();  // name -> any JSON value
  std::optional<std::string> instructions;  // replaces the template's
  std::optional<std::string> input_prefix;  // replaces the template's

  bool operator==(const PromptRef&) const = default;
};

// read_prompt_ref()
//
// A string is the id of a PromptRef without anything else; an object is
// decoded field by field (unknown keys ignored; "variables", when present,
// must be an object) and a mismatch fails with invalid_prompt_object(the
// reader's message, without a position). Any other value fails with
// prompt_not_id_or_object().
[[nodiscard]] std::expected<PromptRef, PromptError> read_prompt_ref(const json::Value& prompt);

// render_variables_within()
//
// `text` with every "{{name}}" of each variable replaced, left to right and
// without overlaps, by its value: a string as it is, anything else as its
// compact JSON text (object keys sorted). Nothing is escaped; variables
// are applied one after the other (in the order of the object's keys), each
// to the text the previous one left; placeholders of other names, and
// "{{ name }}" with spaces, stay. Nothing when the result would hold more
// than `limit` bytes: a variable whose replacements would grow the text
// past `limit` stops it before that text is built.
[[nodiscard]] std::optional<std::string> render_variables_within(std::string_view text,
                                                                 const json::Value& variables, std::size_t limit);

// non_empty()
//
// `text` without Unicode white space at both ends; nothing when `text` is
// absent or nothing is left.
[[nodiscard]] std::optional<std::string> non_empty(std::optional<std::string_view> text);

// join_prompt_text()
//
// non_empty() of both, joined by a blank line ("\n\n") when both are
// there; the one that is there alone; "" when neither is.
[[nodiscard]] std::string join_prompt_text(std::optional<std::string_view> first,
                                           std::optional<std::string_view> second);

// prepend_input_prefix()
//
// Puts `prefix` ahead of the user's input: a text input becomes
// join_prompt_text(prefix, text). In a list of items, the first object of
// "type" "message" whose "role" is "user", absent or not a string gets it:
// a string content is joined after it; in a content array, the first part
// of "type" "text" or "input_text" has its "text" joined after it when that
// is a string, else (no such part, or no string "text" in it) a part
// {"text": prefix, "type": "input_text"} goes first; any other content
// becomes the prefix. Without such an item, a message
// {"content": prefix, "role": "user", "type": "message"} goes first.
void prepend_input_prefix(ResponsesInput& input, const std::string& prefix);

}  // namespace morlith::prompts
