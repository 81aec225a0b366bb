// File: stream/state.hpp
//
// StreamState: the working state of one streamed answer, shared by the
// opening, the chunk loop and the completion of the stream translator.
//
// Output indexes are handed out in the order the items are announced: after
// the items the gateway produced itself before the upstream call (the
// results of a local file search, `first_index` of them), the first of the
// reasoning and message items to start takes the next index, the other the
// one after it, and the tool-call items follow. Each item is closed before
// the next one is added: the reasoning item as soon as the answer's first
// text or tool call arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/reply.hpp"

namespace morlith {

struct ToolCallAccum {
  std::string id;
  std::string name;
  std::optional<std::string> arguments;  // none until a fragment carries some

  // The call's arguments text: "{}" when no fragment carried any.
  [[nodiscard]] std::string take_arguments() && { return std::move(arguments).value_or("{}"); }

  bool operator==(const ToolCallAccum&) const = default;
};

struct StreamState {
  std::uint32_t sequence = 0;
  std::string message_id;    // translate::output_item_id() with ItemIds::kRandom
  std::string reasoning_id;  // translate::output_item_id() with ItemIds::kRandom
  std::string assistant_text;
  // Every reasoning piece in arrival order: what is remembered of the turn,
  // also the pieces that came after the reasoning item was closed.
  std::string reasoning_text;
  std::map<std::uint64_t, ToolCallAccum> tool_calls;  // by the upstream's index
  std::optional<ChatUsage> usage;                     // of the last chunk that had one
  std::optional<std::string> stream_error;
  bool done = false;
  bool reasoning_started = false;  // the reasoning item was announced
  bool reasoning_closed = false;   // ... and done: it holds what had come by then
  bool message_started = false;
  std::uint64_t reasoning_index = 0;  // valid once reasoning_started
  std::uint64_t message_index = 0;    // valid once message_started
  std::uint64_t first_index = 0;      // the items announced before the upstream's
  std::size_t reasoning_item_size = 0;  // of reasoning_text, in the item; valid once reasoning_closed

  // The output index the next announced item takes.
  [[nodiscard]] std::uint64_t items_started() const noexcept {
    return first_index + (reasoning_started ? 1 : 0) + (message_started ? 1 : 0);
  }

  // The text the closed reasoning item carries: a view into reasoning_text.
  [[nodiscard]] std::string_view reasoning_item_text() const noexcept {
    return std::string_view(reasoning_text).substr(0, reasoning_item_size);
  }
};

}  // namespace morlith
