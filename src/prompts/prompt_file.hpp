// File: prompts/prompt_file.hpp
//
// PromptFile: the JSON form of a prompt template, "<id>.json" or
// "<id>.<version>.json" in the prompts directory. Every field is optional;
// a field set to null counts as absent; unknown keys are ignored.
//
//   {"id": "greet", "version": "2", "instructions": "Greet {{name}}.",
//    "input_prefix": "Context:", "metadata": {"owner": "ops"}}
//
// The record also decodes from an array of the field values in the order
// above (missing trailing elements absent; a sixth element is an error).
//
// Example:
//   auto file = decode_prompt_file(R"({"instructions":"Hi"})");
//   file->instructions;                       // "Hi"
//   decode_prompt_file("").error().to_string();
//       // "EOF while parsing a value at line 1 column 0"
//
// See prompts/registry.hpp for where these files are found.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace morlith::prompts {

struct PromptFile {
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<std::string> instructions;
  std::optional<std::string> input_prefix;
  std::optional<json::Value> metadata;

  bool operator==(const PromptFile&) const = default;
};

// decode_prompt_file()
//
// Decodes a whole file text as one PromptFile; only white space may follow
// it. Fails with the JSON reader's message and position: a repeated key
// ("duplicate field `id`"), a text field holding another type ("invalid
// type: integer `5`, expected a string"), a document that is not an object
// or array ("invalid type: string \"x\", expected struct PromptFile"), or a
// syntax error.
[[nodiscard]] std::expected<PromptFile, json::DecodeError> decode_prompt_file(std::string_view text);

}  // namespace morlith::prompts
