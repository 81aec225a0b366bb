// File: stream/state.hpp
//
// StreamState: the working state of one streamed answer, shared by the
// opening, the chunk loop and the completion of the stream translator.
//
// Output indexes are handed out in the order the items are announced: the
// first of the reasoning and message items to start takes 0, the other 1,
// and the tool-call items follow.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "types/reply.hpp"

namespace morlith {

struct ToolCallAccum {
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const ToolCallAccum&) const = default;
};

struct StreamState {
  std::uint32_t sequence = 0;
  std::string message_id;    // translate::output_item_id() with ItemIds::kRandom
  std::string reasoning_id;  // translate::output_item_id() with ItemIds::kRandom
  std::string assistant_text;
  std::string reasoning_text;
  std::map<std::uint64_t, ToolCallAccum> tool_calls;  // by the upstream's index
  std::optional<ChatUsage> usage;                     // of the last chunk that had one
  std::optional<std::string> stream_error;
  bool done = false;
  bool reasoning_started = false;
  bool message_started = false;
  std::uint64_t reasoning_index = 0;  // valid once reasoning_started
  std::uint64_t message_index = 0;    // valid once message_started

  // The output index the next announced item takes.
  [[nodiscard]] std::uint64_t items_started() const noexcept {
    return (reasoning_started ? 1 : 0) + (message_started ? 1 : 0);
  }
};

}  // namespace morlith
