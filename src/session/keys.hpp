// File: session/keys.hpp
//
// The stable 64-bit keys under which reasoning texts are remembered for
// assistant turns, and the tool-call ids they are built from. Both keys are
// SipHash-1-3 with zero keys (common/siphash.hpp), each text fed as its bytes
// followed by one 0xFF byte, so they are the same in every process.
//
// - content key of a text: the hash of the text;
// - turn key of a chat message: the hash of its text content (the empty
//   text when the content is not a JSON string), then of its tool-call ids
//   sorted byte-wise. A message without tool calls has the content key of
//   its text as its turn key.
//
// Example:
//   content_key("abc") == 0xef09e0f4895a251d
//   ChatMessage m{.role = "assistant", .content = json::Value("abc")};
//   turn_key(m) == content_key("abc")
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"

namespace morlith {

// content_key()
//
// The hash of the bytes of `text` followed by 0xFF.
[[nodiscard]] uint64_t content_key(std::string_view text);

// turn_key()
//
// The key of an assistant turn: its text content and 0xFF, then, when
// `tool_calls` is present, its tool-call ids in ascending byte order, each
// followed by 0xFF. The order of the calls in the message does not matter.
[[nodiscard]] uint64_t turn_key(const ChatMessage& message);

// tool_call_ids()
//
// The "id" members of the message's tool calls that are JSON strings (the
// empty string included), in list order; calls that are not objects or
// carry no string id are skipped. Empty when `tool_calls` is absent.
[[nodiscard]] std::vector<std::string> tool_call_ids(const ChatMessage& message);

// text_content()
//
// The message's content when it is a JSON string, else nullptr. The
// pointer refers into `message`.
[[nodiscard]] const std::string* text_content(const ChatMessage& message);

}  // namespace morlith
