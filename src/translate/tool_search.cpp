/*
 * Turns client tool search outputs into two things: tools offered to the model, and the tool
 * messages that answer the search. client_loaded() picks out the "tools" list of a
 * "tool_search_output" item whose "execution" is "client". add_loaded_tools() and output_message()
 * both convert that list through chat_tools(), so the names the message lists are the names of the
 * tools appended. Every other item falls back to tool_message().
 */
#include "translate/tool_search.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "json/access.hpp"
#include "translate/tool_output.hpp"
#include "translate/tools.hpp"

namespace morlith::translate {
namespace {

// The "tools" list of a client tool search output, or nullptr.
const json::Value* client_loaded(const json::Value& item) {
  if (json::string_member_or(item, "type", "") != "tool_search_output") return nullptr;
  if (json::string_member_or(item, "execution", "") != "client") return nullptr;
  const json::Value* tools = json::member(item, "tools");
  // A "tools" member that is missing or is not an array makes the item count as no client output
  // at all.
  return tools != nullptr && tools->is_array() ? tools : nullptr;
}

// The chat tools the client tool search output's `loaded` list converts to.
std::vector<ChatTool> loaded_chat_tools(const json::Value& loaded) {
  return chat_tools(std::vector<json::Value>(loaded.begin(), loaded.end()));
}

// The tool message's text naming `names`.
std::string loaded_text(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    // The first name opens with the prefix and each later one with a comma, so names {"a","b"}
    // give "Tools loaded: a, b".
    text += text.empty() ? "Tools loaded: " : ", ";
    text += name;
  }
  return text.empty() ? std::string("No tools loaded.") : text;
}

}  // namespace

void add_loaded_tools(std::vector<ChatTool>& tools, const std::vector<json::Value>& items) {
  for (const json::Value& item : items) {
    if (const json::Value* loaded = client_loaded(item)) add_new_tools(tools, loaded_chat_tools(*loaded));
  }
}

ChatMessage output_message(const json::Value& item) {
  const json::Value* tools = client_loaded(item);
  if (tools == nullptr) return tool_message(item);
  std::vector<std::string> names;
  for (const ChatTool& tool : loaded_chat_tools(*tools)) {
    // Tools without a name are left out of the message, and each name is listed once, in the order
    // it was first seen.
    if (tool.name && std::find(names.begin(), names.end(), *tool.name) == names.end()) names.push_back(*tool.name);
  }
  ChatMessage m;
  m.role = "tool";
  m.content = json::Value(loaded_text(names));
  m.tool_call_id = json::string_member_or(item, "call_id", "");
  return m;
}

}  // namespace morlith::translate
