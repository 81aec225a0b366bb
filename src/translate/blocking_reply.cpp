#include "translate/blocking_reply.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "translate/tools.hpp"

namespace morlith::translate {
namespace {

constexpr std::string_view kDefaultServerLabel = "remote_mcp";
constexpr std::string_view kUnknownTool = "unknown";

using json::first_member;
using json::member;
using json::string_member;
using json::string_or;

ResponsesOutputItem mcp_call_item(std::string call_id, const std::optional<std::string>& arguments) {
  ResponsesOutputItem item;
  item.type = "mcp_tool_call";
  item.id = "mcp_" + call_id;
  item.call_id = std::move(call_id);
  item.status = "completed";
  const std::string text = arguments.value_or("{}");
  auto parsed = json::parse(text);
  if (!parsed) {
    // Not JSON: the call is passed on as received.
    item.name = std::string(kLocalMcpFunction);
    item.arguments = text;
    return item;
  }
  const json::Value& v = *parsed;
  item.server_label = string_or(first_member(v, {"server_label", "server_url", "server"}), kDefaultServerLabel);
  item.name = string_or(first_member(v, {"tool", "name"}), kUnknownTool);
  const json::Value* args = member(v, "arguments");
  item.arguments = args != nullptr ? json::to_string(*args) : std::string("{}");
  return item;
}

ResponsesOutputItem computer_call_item(std::string call_id, const std::optional<std::string>& arguments) {
  ResponsesOutputItem item;
  item.type = "computer_call";
  item.id = "cc_" + call_id;
  item.call_id = std::move(call_id);
  if (arguments) {
    if (auto parsed = json::parse(*arguments)) item.action = std::move(*parsed);
  }
  if (!item.action) item.action = json::Value{{"type", "unknown"}};
  item.status = "completed";
  return item;
}

ResponsesOutputItem function_call_item(std::string call_id, std::string name, std::optional<std::string> arguments) {
  ResponsesOutputItem item;
  item.type = "function_call";
  item.id = "fc_" + call_id;
  item.call_id = std::move(call_id);
  item.name = std::move(name);
  item.arguments = std::move(arguments);
  item.status = "completed";
  return item;
}

}  // namespace

ResponsesResponse from_chat_response(std::string response_id, std::string model, ChatResponse reply) {
  ResponsesResponse out;

  ChatMessage message;
  if (reply.choices.empty()) {
    message.role = "assistant";
    message.content = "";
  } else {
    message = std::move(reply.choices.front().message);
  }
  const std::string reasoning = message.reasoning_content.value_or("");
  // Only a string content counts; a list of parts is not flattened.
  const std::string text = message.content && message.content->is_string() ? message.content->get<std::string>() : "";
  const std::vector<json::Value> calls = message.tool_calls ? std::move(*message.tool_calls) : std::vector<json::Value>{};

  auto position = [&] { return std::to_string(out.output.size()); };

  if (!reasoning.empty()) {
    ResponsesOutputItem item;
    item.type = "reasoning";
    item.id = "rs_" + response_id + "_0";
    item.content.push_back({"summary_text", reasoning});
    item.status = "completed";
    out.output.push_back(std::move(item));
  }

  if (!text.empty() || calls.empty()) {
    ResponsesOutputItem item;
    item.type = "message";
    item.role = "assistant";
    item.id = "msg_" + response_id + "_" + position();
    item.content.push_back({"output_text", text});
    out.output.push_back(std::move(item));
  }

  for (const json::Value& call : calls) {
    const json::Value* function = member(call, "function");
    const std::string* name = function != nullptr ? string_member(*function, "name") : nullptr;
    const std::string* arguments = function != nullptr ? string_member(*function, "arguments") : nullptr;
    std::optional<std::string> args = arguments != nullptr ? std::optional<std::string>(*arguments) : std::nullopt;
    // A string id is kept as given, even an empty one.
    const std::string* id = string_member(call, "id");
    std::string call_id = id != nullptr ? *id : response_id + "_" + position();

    if (name != nullptr && *name == kLocalMcpFunction) {
      out.output.push_back(mcp_call_item(std::move(call_id), args));
    } else if (name != nullptr && *name == kLocalComputerFunction) {
      out.output.push_back(computer_call_item(std::move(call_id), args));
    } else {
      out.output.push_back(function_call_item(std::move(call_id), name != nullptr ? *name : "", std::move(args)));
    }
  }

  if (reply.usage) {
    out.usage = {reply.usage->prompt_tokens, reply.usage->completion_tokens, reply.usage->total_tokens};
  }
  out.id = std::move(response_id);
  out.model = std::move(model);
  return out;
}

}  // namespace morlith::translate
