// Helpers of the tokenizer tests: where the npm packages are, and the
// reference token lists computed by the npm package tiktoken under node.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer/byte_pair.hpp"

namespace morlith::testing {

// third_party/npm of the source tree.
[[nodiscard]] std::filesystem::path npm_dir();

// The tiktoken package directory in it.
[[nodiscard]] std::filesystem::path tiktoken_dir();

// Why the reference cannot run (node or the package missing), or nullopt.
[[nodiscard]] std::optional<std::string> reference_missing();

// The tokens of each text in each encoding, as the npm package computes
// them; nullopt with `why` set when the run fails.
[[nodiscard]] std::optional<std::map<std::string, std::vector<std::vector<tokenizer::Rank>>>> reference_tokens(
    const std::vector<std::string>& encodings, const std::vector<std::string>& texts, std::string& why);

}  // namespace morlith::testing
