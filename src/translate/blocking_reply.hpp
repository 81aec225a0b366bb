// File: translate/blocking_reply.hpp
//
// from_chat_response(): a decoded blocking Chat Completions reply turned into
// the Responses object of a blocking answer. The output list holds, in this
// order:
//   - a "reasoning" item "rs_<response id>_0" when the reply has reasoning,
//     its text as its one "reasoning_text" content part and as its one
//     "summary_text" summary part;
//   - an assistant "message" item "msg_<response id>_<position>" when the
//     reply has text, or has neither text nor tool calls (then with "");
//     both ids made by translate::output_item_id() with ItemIds::kPositional;
//   - one item per tool call, mapped by translate::tool_call_item() with
//     kBlockingReplyCalls ("apply_patch" keeps its name here), in the form
//     the request offered its function in.
// Each tool call gets its call id and its arguments text as name_calls()
// gives them.
//
// Example:
//   ChatResponse reply = *ChatResponse::deserialize(
//       R"({"choices":[{"message":{"role":"assistant","content":"Hi","reasoning_content":"r"}}]})");
//   ResponsesResponse out = translate::from_chat_response("resp_1", "m", std::move(reply));
//   // out.output: reasoning "rs_resp_1_0", message "msg_resp_1_1" with "Hi";
//   // out.usage: 0, 0, 0
//
// The streamed answer builds its reasoning and message items itself, with
// ItemIds::kRandom ids, and maps its tool calls with kStreamedCalls.
#pragma once

#include <string>

#include "translate/item_ids.hpp"
#include "translate/tool_call_item.hpp"
#include "types/output.hpp"
#include "types/reply.hpp"

namespace morlith::translate {

// from_chat_response()
//
// Builds the Responses object from the first choice of `reply` (further
// choices are ignored; no choice reads as an empty assistant message) and
// its usage (ResponsesUsage::of(), all zeros without usage).
// Never fails, logs nothing and keeps no state; thread-safe.
[[nodiscard]] ResponsesResponse from_chat_response(std::string response_id, std::string model, ChatResponse reply,
                                                   const OfferedCalls& offered = OfferedCalls());

// name_calls()
//
// Gives each tool call of `message` (an object) the call id `calls` gives
// it (CallNamer::name(): the upstream's id when it is a string the answer
// may keep, else "<response id>_<position>"), the position being the call's
// place in the answer's output as from_chat_response() builds it, so that
// the turn's history names the calls as the answer does and a later tool
// answer finds its call. from_chat_response() names the calls so itself,
// claiming nothing: calls named already keep their ids. Each call's
// arguments become a string, as the API has them: arguments sent as a JSON
// object (or any value but a string) become its compact JSON text, none or
// null "{}"; the history then sends the upstream that text again.
// Example: {"tool_calls":[{"function":{"name":"f"}}]} with "resp_1" gets
// the id "resp_1_0" (no text, no reasoning: the call is the first item).
void name_calls(ChatMessage& message, CallNamer& calls);

}  // namespace morlith::translate
