// File: types/chunk.hpp
//
// One streamed Chat Completions chunk (ChatStreamChunk): its choices, each
// with the increment (ChatDelta) of role, answer text, reasoning text and
// tool-call fragments (DeltaToolCall, DeltaFunction), the finish reason, and
// the usage (types/reply.hpp) that the upstream sends when asked for it.
// Only the members named here are read; everything else an upstream puts
// into a chunk ("id", "object", "model", "logprobs", a choice's "index", a
// tool call's "type", a "reasoning" member, ...) is skipped without being
// built.
//
// The decoder runs once per streamed event: it reads the text in one pass
// and allocates only for what it keeps (the choice list, tool-call lists
// and texts too long for the small-string buffer).
//
// Example:
//   auto chunk = ChatStreamChunk::deserialize(
//       R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})");
//   *chunk->choices[0].delta.content;  // "Hel"
//   ChatStreamChunk::deserialize(R"({"choices":null})").error().to_string();
//       // "invalid type: null, expected a sequence at line 1 column 15"
//
// Messages are those of the typed reader (json/reader.hpp); they can reach
// a client inside a stream's failure event.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "types/reply.hpp"

namespace morlith::json {
class Reader;
}

namespace morlith {

// A fragment of the called function: a name and/or a piece of the
// arguments text. Arguments sent as a JSON object (or any JSON value other
// than a string or null) rather than as text, as some servers do, are that
// value's compact JSON text.
struct DeltaFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;

  // deserialize()
  //
  // Reads one fragment at the reader's position (object, or positional
  // array of up to two elements). On failure the reader holds the error.
  [[nodiscard]] static bool deserialize(json::Reader& r, DeltaFunction& out);

  bool operator==(const DeltaFunction&) const = default;
};

// A fragment of one tool call; `index` ties the fragments of a call
// together across chunks.
struct DeltaToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<DeltaFunction> function;

  // deserialize()
  //
  // As DeltaFunction::deserialize; `index` is required and must be a
  // non-negative integer ("invalid value: integer `-1`, expected usize",
  // "invalid type: floating point `1.5`, expected usize").
  [[nodiscard]] static bool deserialize(json::Reader& r, DeltaToolCall& out);

  bool operator==(const DeltaToolCall&) const = default;
};

// What one chunk adds to a choice.
struct ChatDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<DeltaToolCall>> tool_calls;

  // deserialize()
  //
  // Reads one delta; an empty object gives a delta with every member
  // absent. In the positional form `role` and `content` are required.
  [[nodiscard]] static bool deserialize(json::Reader& r, ChatDelta& out);

  bool operator==(const ChatDelta&) const = default;
};

struct ChatStreamChoice {
  ChatDelta delta;
  std::optional<std::string> finish_reason;

  // deserialize()
  //
  // Reads one choice; `delta` is required (both elements in the positional
  // form).
  [[nodiscard]] static bool deserialize(json::Reader& r, ChatStreamChoice& out);

  bool operator==(const ChatStreamChoice&) const = default;
};

struct ChatStreamChunk {
  std::vector<ChatStreamChoice> choices;  // upstream order; may be empty
  std::optional<ChatUsage> usage;

  // deserialize()
  //
  // Decodes the data text of one event: exactly one JSON value, with
  // spaces, tabs, carriage returns and line feeds allowed around it. Any
  // failure, however deep, fails the whole chunk; the error renders as
  // "<message> at line L column C" (DecodeError::to_string()).
  // Thread-safe (no shared state).
  //
  // Example:
  //   ChatStreamChunk::deserialize(R"({"choices":[],"usage":null})") -> no choices, no usage
  //   ChatStreamChunk::deserialize(R"({"usage":{...}})")  -> "missing field `choices` ..."
  //   ChatStreamChunk::deserialize(R"({"choices":[]}x)")  -> "trailing characters ..."
  [[nodiscard]] static std::expected<ChatStreamChunk, json::DecodeError> deserialize(std::string_view data);

  bool operator==(const ChatStreamChunk&) const = default;
};

}  // namespace morlith
