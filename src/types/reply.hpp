// File: types/reply.hpp
//
// What a Chat Completions upstream answers around the chat message itself:
// the blocking reply (ChatResponse, a list of ChatChoice) and the token
// usage (ChatUsage with its breakdowns TokenDetails and CachedTokenDetails).
// The usage is also the `usage` member of a streamed chunk (types/chunk.hpp).
//
// These records are only read, with the typed reader's messages (see
// json/reader.hpp): unknown members are skipped, null means absent for an
// optional member, every count is a JSON integer that fits in 32 bits
// (12.0, 1e3, -1 and "12" all fail), and each record also reads from its
// positional form, a JSON array of its members in declared order.
//
// Example:
//   auto reply = ChatResponse::deserialize(
//       R"({"choices":[{"message":{"role":"assistant","content":"hi"}}],)"
//       R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
//   reply->usage->total_tokens;  // 4
//   ChatResponse::deserialize(R"({"error":{}})").error().to_string();
//       // "missing field `choices` at line 1 column 12"
//
// Nothing is validated beyond the JSON types: totals are not recomputed and
// zero is an ordinary count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "types/chat.hpp"

namespace morlith::json {
class Reader;
}

namespace morlith {

// Breakdown of the output tokens (`completion_tokens_details`).
struct TokenDetails {
  std::optional<std::uint32_t> reasoning_tokens;

  // deserialize()
  //
  // Reads one object (or positional array) at the reader's position. On
  // failure the reader holds the error and `out` is unspecified.
  [[nodiscard]] static bool deserialize(json::Reader& r, TokenDetails& out);

  bool operator==(const TokenDetails&) const = default;
};

// Breakdown of the input tokens (`prompt_tokens_details`): those read from
// the upstream's prompt cache and those written to it.
struct CachedTokenDetails {
  std::optional<std::uint32_t> cached_tokens;
  std::optional<std::uint32_t> cache_write_tokens;

  [[nodiscard]] static bool deserialize(json::Reader& r, CachedTokenDetails& out);

  bool operator==(const CachedTokenDetails&) const = default;
};

// The upstream's token usage, as reported (never recomputed).
struct ChatUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<TokenDetails> completion_tokens_details;
  std::optional<std::uint32_t> prompt_cache_hit_tokens;
  std::optional<std::uint32_t> prompt_cache_miss_tokens;
  std::optional<CachedTokenDetails> prompt_tokens_details;

  // deserialize()
  //
  // Reads one usage object at the reader's position. The first three counts
  // are required (in the positional form: the first three elements). On
  // failure the reader holds the error, e.g. "missing field `total_tokens`".
  [[nodiscard]] static bool deserialize(json::Reader& r, ChatUsage& out);

  bool operator==(const ChatUsage&) const = default;
};

// One choice of a blocking reply; every member but `message` is ignored.
struct ChatChoice {
  ChatMessage message;

  [[nodiscard]] static bool deserialize(json::Reader& r, ChatChoice& out);

  bool operator==(const ChatChoice&) const = default;
};

// The blocking reply.
struct ChatResponse {
  std::vector<ChatChoice> choices;  // upstream order; may be empty
  std::optional<ChatUsage> usage;

  // deserialize()
  //
  // Decodes a whole reply body: exactly one JSON value, whitespace around it
  // allowed. Fails with the first decoding error, as "<message> at line L
  // column C" through DecodeError::to_string(); nothing partial is returned.
  // Thread-safe (no shared state).
  //
  // Example:
  //   ChatResponse::deserialize("[[]]")          -> no choices, no usage
  //   ChatResponse::deserialize("[]")            -> "invalid length 0, expected
  //                                                 struct ChatResponse with 2 elements"
  //   ChatResponse::deserialize(R"({"choices":[]} x)") -> "trailing characters"
  [[nodiscard]] static std::expected<ChatResponse, json::DecodeError> deserialize(std::string_view body);

  bool operator==(const ChatResponse&) const = default;
};

}  // namespace morlith
