// File: tokenizer/count_tokens.hpp
//
// The input-token count of a text for a model: its tokens in the model's
// encoding (special tokens recognised), cl100k_base for a model the
// tokenizer does not know, and a character estimate when no encoding can
// be built. Never below 1.
//
// Example:
//   count_tokens("gpt-4o", "hello world")   // 2 (o200k_base)
//   count_tokens("my-local-model", "hello") // 1 (cl100k_base)
//   count_tokens("gpt-4o", "")              // 1
#pragma once

#include <cstdint>
#include <string_view>

#include "tokenizer/registry.hpp"

namespace morlith {

// count_tokens()
//
// The number of tokens of `text` in the encoding of `model` (taken from
// `registry`, by default the process-wide one), else in cl100k_base, else
// ceil(characters / 4); 1 when that number is 0; saturated at UINT32_MAX.
// Never fails. Thread-safe. The first count for an encoding reads its file
// (blocking) and builds it; a long text costs CPU in proportion to its
// length: run it off the event loop.
[[nodiscard]] std::uint32_t count_tokens(tokenizer::Registry& registry, std::string_view model, std::string_view text);
[[nodiscard]] std::uint32_t count_tokens(std::string_view model, std::string_view text);

}  // namespace morlith
