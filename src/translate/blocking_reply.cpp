/*
 * Turns a blocking chat reply into a Responses answer. from_chat_response takes the first choice's
 * message, has name_calls give its tool calls ids through a CallNamer seeded with the response id,
 * then appends the reasoning item, the message item and one item per call, in that order.
 * name_calls derives each call's position from the same tests that decide whether the reasoning
 * and message items appear, so every id matches the call's index in the output. settle_arguments
 * turns non-string arguments into a string before the calls are mapped.
 */
#include "translate/blocking_reply.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/access.hpp"
#include "json/writer.hpp"
#include "translate/item_ids.hpp"
#include "translate/tool_call_item.hpp"

namespace morlith::translate {
using json::member;
using json::string_member;

namespace {

// Empty text counts as none, matching the !text.empty() test that decides the message item.
bool has_text(const ChatMessage& message) {
  return message.content && message.content->is_string() && !message.content->get_ref<const std::string&>().empty();
}

// A call's arguments as the API has them, a string: some servers send the
// JSON object itself, which becomes its compact text; none (or null)
// becomes "{}".
void settle_arguments(json::Value& call) {
  const auto function = call.find("function");
  if (function == call.end() || !function->is_object()) return;
  json::Value& arguments = (*function)["arguments"];
  if (arguments.is_string()) return;
  // Arguments such as {"x":1} become the compact text of that object.
  arguments = arguments.is_null() ? std::string("{}") : json::to_string(arguments);
}

}  // namespace

void name_calls(ChatMessage& message, CallNamer& calls) {
  if (!message.tool_calls) return;
  const bool reasoning = message.reasoning_content && !message.reasoning_content->empty();
  // Skips the slots of the items placed before the calls: 1 for reasoning, 1 for a message, which
  // appears with text or with no calls. For example, reasoning with no text and two calls gives
  // positions 1 and 2.
  std::size_t position = (reasoning ? 1 : 0) + (has_text(message) || message.tool_calls->empty() ? 1 : 0);
  for (json::Value& call : *message.tool_calls) {
    if (call.is_object()) {
      const std::string* id = string_member(&call, "id");
      // A missing or non-string id is passed as an empty view.
      call["id"] = calls.name(id != nullptr ? std::string_view(*id) : std::string_view(), position);
      settle_arguments(call);
    }
    // Advances for non-object calls too, so every later call keeps its true output slot.
    ++position;
  }
}

ResponsesResponse from_chat_response(std::string response_id, std::string model, ChatResponse reply,
                                     const OfferedCalls& offered) {
  ResponsesResponse out;

  ChatMessage message;
  // An empty content yields one empty message item below.
  if (reply.choices.empty()) {
    message.role = "assistant";
    message.content = "";
  } else {
    message = std::move(reply.choices.front().message);
  }
  // Must come before the calls are moved out below, because it writes ids and arguments into
  // message.tool_calls.
  if (message.tool_calls) {
    CallNamer namer(response_id);
    name_calls(message, namer);
  }
  const std::string reasoning = message.reasoning_content.value_or("");
  // Only a string content counts; a list of parts is not flattened.
  const std::string text = message.content && message.content->is_string() ? message.content->get<std::string>() : "";
  const std::vector<json::Value> calls = message.tool_calls ? std::move(*message.tool_calls) : std::vector<json::Value>{};

  // out.output.size() at the time of the call is the index the new item will take: the reasoning
  // item gets 0, the message item 0 or 1.
  auto item_id = [&](ItemKind kind) {
    return output_item_id(kind, ItemIds::kPositional, response_id, out.output.size());
  };

  if (!reasoning.empty()) {
    ResponsesOutputItem item;
    item.type = "reasoning";
    item.id = item_id(ItemKind::kReasoning);
    item.content.push_back({"reasoning_text", reasoning});
    item.summary.emplace({ContentPart{"summary_text", reasoning}});
    item.status = "completed";
    out.output.push_back(std::move(item));
  }

  // A reply with calls and no text gets no message item.
  if (!text.empty() || calls.empty()) {
    ResponsesOutputItem item;
    item.type = "message";
    item.role = "assistant";
    item.id = item_id(ItemKind::kMessage);
    item.content.push_back({"output_text", text});
    item.status = "completed";
    out.output.push_back(std::move(item));
  }

  for (const json::Value& call : calls) {
    const json::Value* function = member(&call, "function");
    const std::string* name = string_member(function, "name");
    // A string, settled by name_calls(); none only for a call without a function.
    const std::string* arguments = string_member(function, "arguments");
    // Absent arguments are passed as nullopt, not as "".
    std::optional<std::string> args = arguments != nullptr ? std::optional<std::string>(*arguments) : std::nullopt;
    // Named above (a call that is not an object is named here as
    // name_calls() names the others).
    const std::string* id = string_member(&call, "id");
    // Here out.output.size() equals the position name_calls used for this slot, since the output
    // holds only the items placed before it.
    std::string call_id = id != nullptr ? *id : unnamed_call_id(response_id, out.output.size());

    out.output.push_back(
        tool_call_item(std::move(call_id), name != nullptr ? *name : "", std::move(args), kBlockingReplyCalls, offered));
  }

  if (reply.usage) out.usage = ResponsesUsage::of(*reply.usage);
  // Moved only at the end, after item_id and unnamed_call_id have read response_id.
  out.id = std::move(response_id);
  out.model = std::move(model);
  return out;
}

}  // namespace morlith::translate
