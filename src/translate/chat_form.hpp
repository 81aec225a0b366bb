// File: translate/chat_form.hpp
//
// What one Responses input item becomes in the chat request, item by item:
// the pieces the request translation (translate/request.hpp) builds its
// messages from, and the fingerprint of that form.
//   left_out()          whether an item has no chat form at all;
//   message_form()      the role and content of a message item;
//   reasoning_text()    the text of a reasoning item;
//   item_fingerprint()  a 64-bit hash of what the item becomes upstream.
//
// The fingerprint is how a history knows an item it carries when a client
// sends it again: two items with one fingerprint reach the model alike. It
// hashes the chat form, not the item, so a client's copy of an item is
// known whatever its harmless differences (member order, null or extra
// members, "status", the "annotations" of an output text, the member
// order of a call's JSON arguments), while any change of what the model
// would read (a role, a text, a call's name, arguments or id, a tool's
// output) gives another fingerprint:
//   message      its role ("developer" as "system") and content;
//   call         the Chat tool call (translate/tool_call_item.hpp): its id,
//                name and arguments (JSON arguments in compact form);
//   tool output  the tool message (translate/tool_output.hpp): the call
//                it answers and its text;
//   reasoning    its text.
// The form of an item alone: an assistant's text and calls, which the
// translation joins into one message, each have their own.
//
// Example:
//   item_fingerprint(parse(R"({"role":"user","content":"hi"})"))
//     == item_fingerprint(parse(R"({"type":"message","role":"user","status":"completed",
//                                   "content":[{"type":"input_text","text":"hi"}]})"));
//   item_fingerprint(parse(R"({"type":"web_search_call","id":"ws_1"})"));  // nullopt
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// left_out()
//
// Whether `item`, of type `type`, has no chat form and is left out of the
// chat messages: a type with none (hosted and built-in tool calls and
// their outputs, such as "web_search_call", "file_search_call" or
// "mcp_call", compaction and item reference items, ...), or a type the
// translation does not know that has neither "role" nor "content" (it
// could only become an empty user message). Messages, reasoning, the call
// items chat_tool_call() maps and tool outputs are never left out.
[[nodiscard]] bool left_out(const json::Value& item, std::string_view type);

// The role and content a message item becomes.
struct MessageForm {
  std::string role;
  json::Value content;
  bool has_images = false;  // the content has an image (then it is a list of Chat parts)
};

// message_form()
//
// The chat form of a message item (or of an item without a type): its
// "role" when a string ("developer" becomes "system"), else "user"; its
// content: "" when missing, a string as it is, a list of parts as their
// text (translate::flatten_content_text()), any other JSON as its compact
// text. A string with a data image URL, and a list with an "image_url" or
// "input_image" part or a part whose text holds a data image URL, have
// images: they become Chat content parts (split_data_url_text(),
// build_content_parts()). Never fails.
[[nodiscard]] MessageForm message_form(const json::Value& item);

// reasoning_text()
//
// The text of a reasoning item: the texts of its "summary" parts, else of
// its "content" parts, joined as paragraphs ("\n\n"); "" when it has none.
[[nodiscard]] std::string reasoning_text(const json::Value& item);

// item_fingerprint()
//
// The fingerprint (see the file block) of `item`'s chat form, as the
// translation makes it (an element that is not an object is an empty user
// message); nullopt for an item that has none: an item left_out(), and a
// call item that chat_tool_call() does not map.
[[nodiscard]] std::optional<std::uint64_t> item_fingerprint(const json::Value& item);

// carried_item()
//
// The mark of `item` for the message that carries its content
// (ChatMessage::carried): its string "id", its fingerprint and its kind (a
// message, a reasoning, a call with its string "call_id", a tool output).
// Nothing for an item without a string "id" or without a chat form.
[[nodiscard]] std::optional<CarriedItem> carried_item(const json::Value& item);

// message_fingerprint(), call_fingerprint(), tool_fingerprint(),
// reasoning_fingerprint()
//
// The fingerprints of the forms themselves, for a caller that has built
// the form already: a message's role and content, a Chat tool call
// ({"function": {"arguments", "name"}, "id"}), a tool message, a reasoning
// text. item_fingerprint() of an item is the fingerprint of its form.
[[nodiscard]] std::uint64_t message_fingerprint(std::string_view role, const json::Value& content);
[[nodiscard]] std::uint64_t call_fingerprint(const json::Value& chat_call);
[[nodiscard]] std::uint64_t tool_fingerprint(const ChatMessage& tool_message);
[[nodiscard]] std::uint64_t reasoning_fingerprint(std::string_view text);

}  // namespace morlith::translate
