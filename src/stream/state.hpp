// File: stream/state.hpp
//
// StreamState: the working state of one streamed answer, shared by the
// opening, the chunk loop and the completion of the stream translator.
//
// Output indexes are handed out in the order the items are announced: after
// the items the gateway produced itself before the upstream call (the
// results of a local file search, `first_index` of them), the first of the
// reasoning and message items to start takes the next index, the other the
// one after it, and the tool-call items follow.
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
  std::uint64_t first_index = 0;      // the items announced before the upstream's

  // The output index the next announced item takes.
  [[nodiscard]] std::uint64_t items_started() const noexcept {
    return first_index + (reasoning_started ? 1 : 0) + (message_started ? 1 : 0);
  }
};

}  // namespace morlith
