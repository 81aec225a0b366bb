// File: prompts/registry.hpp
//
// PromptRegistry: the prompt templates kept as files in the prompts
// directory. It is the only component that reads these files; it checks
// template ids and versions, finds the file for an id and an optional
// version, reads both file forms, lists the templates and answers one of
// them as a JSON object. Nothing is cached and nothing is written: every
// call lists the directory or reads the file anew, so templates added,
// edited or removed on disk count from the next call on, and the directory
// need not exist.
//
// Template files, directly inside the directory:
//   <id>.json, <id>.md                      the unversioned template
//   <id>.<version>.json, <id>.<version>.md  one version of it
// The JSON form is a PromptFile (prompts/prompt_file.hpp); the whole text
// of the Markdown form is the template's instructions.
//
// Example:
//   PromptRegistry registry("/home/u/prompts");
//   registry.find_prompt_file("greet", "beta");
//       // the first regular file of greet.beta.json, greet.beta.md,
//       // greet.json, greet.md
//   registry.retrieve_prompt("greet");
//       // {"filename":"greet.json","format":"json","id":"greet",...}
//   registry.retrieve_prompt("../x").error().message;  // "Invalid prompt id: ../x"
//
// Blocking: every operation but the constructor and dir() touches the file
// system; call it from the blocking pool (runtime/blocking_pool.hpp) or the
// start-up thread, never from a lane. Thread-safe: the registry is
// immutable. See prompts/apply.hpp for applying a template to a request.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "prompts/prompt_error.hpp"
#include "prompts/prompt_file.hpp"

namespace morlith {
struct ResponsesRequest;
}

namespace morlith::prompts {

// validate_key()
//
// Accepts a template id (label "prompt id") or version (label "prompt
// version") that is not empty, is neither "." nor "..", and holds only the
// ASCII letters, digits, '-', '_' and '.'; so a key never names a path
// outside the directory. Otherwise invalid_key(value, label).
//
// Example:
//   validate_key("...", "prompt id");      // ok
//   validate_key("a/b", "prompt id");      // "Invalid prompt id: a/b"
[[nodiscard]] std::expected<void, PromptError> validate_key(std::string_view value, std::string_view label);

// A template file as read: its file name, its form, and its content (for
// the Markdown form only `instructions`, holding the whole text).
struct LoadedPrompt {
  enum class Format { kJson, kMarkdown };
  std::string filename;
  Format format = Format::kJson;
  PromptFile file;
};

class PromptRegistry {
 public:
  // Holds a copy of `dir`; the directory is not examined. A relative path
  // is resolved against the working directory at each call.
  explicit PromptRegistry(std::filesystem::path dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

  // find_prompt_file()
  //
  // The first of "<id>.<version>.json", "<id>.<version>.md" (only with a
  // version), "<id>.json", "<id>.md" in the directory that is a regular
  // file (links followed), or nothing. The caller validates `id` and
  // `version` first.
  [[nodiscard]] std::optional<std::filesystem::path> find_prompt_file(
      std::string_view id, std::optional<std::string_view> version) const;

  // load_prompt()
  //
  // Validates `id` (and `version` when given), finds the file, reads it
  // whole as UTF-8 and, for the JSON form, decodes it. Fails with
  // invalid_key(), prompt_not_found(id), prompt_read_failed(id, the
  // system's text or "stream did not contain valid UTF-8") or
  // prompt_json_invalid(id, the reader's message with its position).
  [[nodiscard]] std::expected<LoadedPrompt, PromptError> load_prompt(
      std::string_view id, std::optional<std::string_view> version) const;

  // list_prompts()
  //
  // {"data": [...], "object": "list", "root": <dir>}, one object
  // {"filename", "format": "json"|"md", "id": <file stem>, "object":
  // "prompt"} per regular file (links followed) whose extension is exactly
  // "json" or "md" and whose stem is UTF-8, stably sorted by id as bytes.
  // No file is opened and stems are not validated. A directory that cannot
  // be listed gives an empty "data"; entries that cannot be read are left
  // out. Never fails.
  [[nodiscard]] json::Value list_prompts() const;

  // retrieve_prompt()
  //
  // The unversioned template `id` (JSON form first) as
  //   Markdown: {"filename", "format": "md", "id": <id>, "instructions",
  //              "object": "prompt"}
  //   JSON:     {"filename", "format": "json", "id": <file's id, else id>,
  //              "input_prefix", "instructions", "metadata" (else {}),
  //              "object": "prompt", "version"}, absent texts as null.
  // Values are answered as written (placeholders included). Fails as
  // load_prompt().
  [[nodiscard]] std::expected<json::Value, PromptError> retrieve_prompt(std::string_view id) const;

  // apply_to_request()
  //
  // Takes the request's "prompt" out of it and applies the template it
  // names, or carries inline, to the request's instructions, input and
  // metadata; see prompts/apply.hpp. The rendered instructions and input
  // prefix together may hold at most `max_rendered` bytes (a request's
  // variables could otherwise expand without end); past that it fails with
  // prompt_too_large(). On failure the request has lost only its "prompt".
  [[nodiscard]] std::expected<void, PromptError> apply_to_request(ResponsesRequest& request,
                                                                  std::size_t max_rendered) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace morlith::prompts
