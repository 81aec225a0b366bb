// File: translate/history_items.hpp
//
// history_items(): a chat history, as the session store keeps it for a
// response, written back as Responses input items, so that translating the
// items (translate/request.hpp) sends the upstream the messages the history
// holds, in the same order:
//   - a user message (or one of another role but the three below) becomes
//     a "message" item of its role with "input_text" and "input_image"
//     content parts;
//   - an assistant message becomes, in this order, a "reasoning" item with
//     its reasoning as the one "summary_text" part (when it has reasoning),
//     an assistant "message" item with one "output_text" part (when it has
//     text, or has neither text nor tool calls) and one "function_call"
//     item per tool call;
//   - a tool message becomes a "function_call_output" item;
//   - the system message a turn's instructions made
//     (ChatMessage::instructions) is left out, as a chained request leaves
//     it out; any other system message (an input's system or developer
//     message) stays as a "system" message item.
// An item made of what a message carries of an earlier item
// (ChatMessage::carried) gets that item's "id" (each id once): a later
// request that sends both it and the history holds it once. The other
// items carry no "id": they are new items of whoever keeps them.
//
// Example:
//   history_items({{.role = "user", .content = "hi"},
//                  {.role = "assistant", .content = "hello", .reasoning_content = "r"}});
//   // [{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"},
//   //  {"summary":[{"text":"r","type":"summary_text"}],"type":"reasoning"},
//   //  {"content":[{"text":"hello","type":"output_text"}],"role":"assistant","type":"message"}]
//
// A pure function; thread-safe.
#pragma once

#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// history_items()
//
// The items of `history` as above. Never fails: a content that is neither
// a text nor a list of parts is taken as its compact JSON text.
[[nodiscard]] std::vector<json::Value> history_items(const std::vector<ChatMessage>& history);

}  // namespace morlith::translate
