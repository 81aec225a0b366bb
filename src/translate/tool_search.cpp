#include "translate/tool_search.hpp"

#include <string>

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
  return tools != nullptr && tools->is_array() ? tools : nullptr;
}

}  // namespace

std::vector<json::Value> loaded_tools(const std::vector<json::Value>& items) {
  std::vector<json::Value> out;
  for (const json::Value& item : items) {
    if (const json::Value* tools = client_loaded(item)) out.insert(out.end(), tools->begin(), tools->end());
  }
  return out;
}

ChatMessage output_message(const json::Value& item) {
  const json::Value* tools = client_loaded(item);
  if (tools == nullptr) return tool_message(item);
  std::string text;
  for (const ChatTool& tool : chat_tools(std::vector<json::Value>(tools->begin(), tools->end()))) {
    if (!tool.name) continue;
    text += text.empty() ? "Tools loaded: " : ", ";
    text += *tool.name;
  }
  ChatMessage m;
  m.role = "tool";
  m.content = json::Value(text.empty() ? std::string("No tools loaded.") : std::move(text));
  m.tool_call_id = json::string_member_or(item, "call_id", "");
  return m;
}

}  // namespace morlith::translate
