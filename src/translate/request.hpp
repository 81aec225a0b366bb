// File: translate/request.hpp
//
// The request translation: one decoded create-response request
// (ResponsesRequest) becomes the one Chat Completions request that goes
// upstream (ChatRequest), plus `has_images`, whether a message of the input
// had image content.
//
// What happens, in order:
//   1. the system message: `instructions`, else `system`, an empty text
//      counting as none (it adds no message), marked as the turn's
//      instructions (ChatMessage::instructions); it goes first, before the
//      prior messages (which hold no earlier turn's instructions:
//      responses/prior_history.hpp leaves them behind); with the
//      Chinese-thinking setting the fixed reasoning directive leads it;
//   2. the input items become chat messages: the assistant's side of a
//      turn (its text and its calls, in either order) becomes one
//      assistant message with the text as content and the calls as tool
//      calls; a tool output or a message of another role ends the turn,
//      and so does a second text, which starts the next. Function calls go
//      back under their names, the gateway's own local calls as the model
//      made them ("mcp_tool_call" as `local_mcp_call`, "computer_call" as
//      `local_computer`, a namespace's tool under its flat name, a client's
//      "tool_search_call" as `tool_search`; translate/tool_call_item.hpp).
//      Tool outputs become tool messages (a client tool search's names the
//      tools it loaded, translate/tool_search.hpp), a reasoning item no
//      message at all, message items
//      (and items without a type) a message of their role. Items of the
//      types that have no Chat form (hosted and built-in tool calls and
//      their outputs, such as "web_search_call", "file_search_call" or
//      "mcp_call", ...) and items of any other type that have neither
//      "role" nor "content" (translate/chat_form.hpp) are left out, never
//      sent as an empty message: the answer that used them is in the
//      history already. So is an item that the prior messages hold
//      already (translate/input_entry.hpp's HeldItems: the same id with the
//      same chat form); an item that differs goes, whatever its id (the way
//      in, take_input_items(), has dropped exact copies and refused two
//      different items under one id by then). The walk passes
//      over them as if they were not there. Asked to (InputIds::mark), it
//      marks each message with the items it carries (ChatMessage::carried:
//      each item's id and the fingerprint of its chat form), for the
//      history that keeps it. The items are read as they are: what the
//      gateway keeps of them (ids it gives, a status) is not the model's;
//      Remembered reasoning goes back into the assistant messages it
//      rebuilds (by tool-call id, then by the turn key of the text and
//      calls, then from an earlier message with the same calls); where none
//      is found, the text of the reasoning items sent back before the
//      turn's items (their summary texts, else their content texts, as
//      paragraphs) is its reasoning. Reasoning items followed by anything
//      but the assistant's items are dropped;
//   3. with Chinese thinking, the fixed reminder goes in front of the last
//      user message;
//   4. each tool message goes right after the assistant message that made
//      its call, wherever in the list it came (the prior messages too); a
//      tool message whose call is nowhere, and a call whose output is
//      nowhere (unless the calls of the last message are all still
//      pending), are dropped, with the marks of their items: a history
//      holds nothing of them. Each kind is logged at INFO with its count:
//      "dropped N orphan tool message(s) before upstream translation" and
//      "dropped N unanswered tool call(s) before upstream translation";
//   5. messages with neither content nor tool calls get empty content;
//   6. the request's settings map onto the Chat Completions fields (model
//      through the model map, tools converted and de-duplicated by name,
//      the tools a client tool search output of the input loaded after the
//      request's own,
//      effort, the tool choice in the Chat form, response format, user,
//      stream options, web search). A choice of a function or custom tool
//      becomes {"type":"function","function":{"name":..}} when the upstream
//      is offered that name, a namespace's tool named "<namespace>.<name>"
//      the same under the flat name it is offered under; an allowed-tools
//      choice becomes its mode; the
//      choice of any other tool (file search, computer use, MCP, ...) or of
//      a name not offered becomes "auto"; a string stays as it is.
//
// Example:
//   auto req = ResponsesRequest::decode(R"({"model":"m","input":"hi"})");
//   ChatTranslation t = to_chat_request(*req, {}, sessions, {}, false);
//   t.request.serialize();
//   // {"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,
//   //  "thinking":{"type":"disabled"}}
//   t.has_images;  // false
//
// See translate/tools.hpp and translate/tool_output.hpp for the tool and
// content conversions, session/session_store.hpp for remembered reasoning.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "session/session_store.hpp"
#include "translate/tool_call_item.hpp"
#include "types/chat.hpp"
#include "types/conversions.hpp"
#include "types/request.hpp"

namespace morlith::translate {

// The directive that leads the system message with Chinese thinking on
// (129 bytes of UTF-8).
inline constexpr std::string_view kReasoningDirective =
    "【核心指令：你的所有推理、思考和分析过程必须全程使用中文。这是强制性要求，不可违反。】";

// The reminder put in front of the last user message with Chinese thinking
// on (46 bytes of UTF-8, the line feed included).
inline constexpr std::string_view kReasoningReminder = "【你的推理过程必须使用中文。】\n";

// Whether the translation marks the messages with the items they carry
// (ChatMessage::carried), for a history that keeps them, and under which
// ids.
struct InputIds {
  bool mark = false;
  // The id each input item is kept under, by position: its own string "id",
  // else the one the gateway gives it ("": the item is not marked); a
  // plain-text input's one item first. Items past the end are marked with
  // their own string "id".
  std::vector<std::string> item_ids;
};

// The translated request, whether its input had image content, and
// which of its functions' calls go back in another form.
struct ChatTranslation {
  ChatRequest request;
  bool has_images = false;
  OfferedCalls offered_calls;
  // The positions in `request.messages` (sorted) of the messages that are
  // not the request's own: its instructions' system message and the prior
  // messages, wherever step 4 left them. Every other message was made of
  // the request's input.
  std::vector<std::size_t> earlier;
};

// to_chat_request()
//
// Translates `request`. `prior_messages` head the message list (the
// create-response pipeline passes the history that a request with a
// previous response or a conversation continues, with the marks of the
// items it carries); `sessions` is only read, through its three reasoning
// lookups; `model_map` maps the client's model name to the upstream's;
// `chinese_thinking` adds the directive and the reminder (it does not
// touch the reasoning options). The input items that `prior_messages` hold
// already (by the marks they carry), such as a conversation's items sent
// again, are left out of the walk and stay where the history has them;
// with `ids.mark` the messages carry the marks of their items.
//
// Never fails: every missing or malformed member of the input falls back to
// a default (a non-object item becomes an empty user message, a content
// of another JSON kind its compact JSON text, and so on). `has_images` is
// true when a message item's text contains "data:image/" or its list
// content has an "image_url" or "input_image" part or a part whose text
// contains "data:image/"; plain-text input and tool outputs never count.
//
// Logs an INFO line when it dropped orphan tool messages, and one when it
// dropped unanswered calls. Thread-safe: it shares no state; each
// reasoning lookup sees the store as it is then.
[[nodiscard]] ChatTranslation to_chat_request(const ResponsesRequest& request,
                                              std::vector<ChatMessage> prior_messages,
                                              const SessionStore& sessions, const ModelMap& model_map,
                                              bool chinese_thinking, const InputIds& ids = {});

}  // namespace morlith::translate
