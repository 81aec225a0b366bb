#include "translate/request.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "json/access.hpp"
#include "json/writer.hpp"
#include "session/keys.hpp"
#include "translate/log.hpp"
#include "translate/tool_output.hpp"
#include "translate/tools.hpp"

namespace morlith::translate {
namespace {

using json::Value;

using json::member;
using json::string_member;

ChatMessage text_message(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = Value(std::move(text));
  return m;
}

// ---- System message ----

// The system text is `instructions`, else `system`, as the response echoes
// it; an empty one counts as none (a client may send "" with every
// request), so it neither adds an empty system message nor replaces a
// prior one. A prior system message that a conversation was seeded with is
// content, not instructions: it stays, and the system text goes before it.
void put_system_message(std::vector<ChatMessage>& messages, const ResponsesRequest& request,
                        bool chinese_thinking) {
  const std::optional<std::string>& named = request.instructions ? request.instructions : request.system;
  const std::string* given = named && !named->empty() ? &*named : nullptr;
  std::optional<std::string> text;
  if (chinese_thinking) {
    text.emplace(kReasoningDirective);
    if (given) {
      *text += "\n\n";
      *text += *given;
    }
  } else if (given) {
    text = *given;
  }
  if (!text) return;
  ChatMessage system = text_message("system", std::move(*text));
  if (!messages.empty() && messages.front().role == "system" && !messages.front().seeded) {
    messages.front() = std::move(system);
  } else {
    messages.insert(messages.begin(), std::move(system));
  }
}

// ---- Input items ----

// The input item types that have no Chat Completions form: the calls of
// tools that the hosted API (or the gateway itself, as the file search)
// runs, with their outputs, and the items that steer the hosted API. A
// client without stored responses sends them back with the rest of an
// answer's output; the answer that used them is in the history already.
constexpr std::string_view kNoChatFormTypes[] = {
    "additional_tools", "apply_patch_call", "apply_patch_call_output", "code_interpreter_call", "compaction",
    "compaction_trigger", "computer_call", "configuration_update", "custom_tool_call", "file_search_call",
    "image_generation_call", "item_reference", "local_shell_call", "local_shell_call_output",
    "mcp_approval_request", "mcp_approval_response", "mcp_call", "mcp_list_tools", "program",
    "program_output", "shell_call", "shell_call_output", "tool_search_call", "web_search_call",
};

// Whether an item of type `type` is left out of the chat messages: a type
// with no Chat form, or a type the walk does not know that carries neither
// "role" nor "content" (it could only become an empty user message).
bool left_out(const Value& item, std::string_view type) {
  if (type == "message" || type == "function_call" || type == "reasoning" || is_tool_output_type(type)) {
    return false;
  }
  if (std::find(std::begin(kNoChatFormTypes), std::end(kNoChatFormTypes), type) != std::end(kNoChatFormTypes)) {
    return true;
  }
  return !member(item, "role") && !member(item, "content");
}

class InputWalk {
 public:
  InputWalk(std::vector<ChatMessage>& messages, const SessionStore& sessions)
      : messages_(messages), sessions_(sessions) {}

  // Items left out are passed over as if they were not there: reasoning
  // before one still goes to the message after it, and function calls on
  // either side of one are one group.
  void run(const std::vector<Value>& items) {
    std::size_t i = 0;
    while (i < items.size()) {
      const std::string* type = string_member(items[i], "type");
      if (type && left_out(items[i], *type)) {
        ++i;
        continue;
      }
      if (type && *type == "reasoning") {
        reasoning_item(items[i]);
        ++i;
        continue;
      }
      // Reasoning sent back goes to the message right after it, when that
      // is the assistant's; otherwise it is dropped.
      std::string sent_reasoning = std::exchange(pending_reasoning_, {});
      if (type && *type == "function_call") {
        i = function_call_group(items, i, std::move(sent_reasoning));
        continue;
      }
      if (type && is_tool_output_type(*type)) {
        tool_output(items[i]);
      } else {
        message_item(items[i], std::move(sent_reasoning));
      }
      ++i;
    }
  }

  [[nodiscard]] bool has_images() const { return has_images_; }

 private:
  // A reasoning item never becomes a message: its text (the summary's
  // texts, else the content's) waits for the next message. Reasoning items
  // in a row add up.
  void reasoning_item(const Value& item) {
    std::string text = part_texts(member(item, "summary"));
    if (text.empty()) text = part_texts(member(item, "content"));
    if (text.empty()) return;
    if (!pending_reasoning_.empty()) pending_reasoning_ += kReasoningPartSeparator;
    pending_reasoning_ += text;
  }

  // The string "text" members of a list of parts, joined as paragraphs.
  static std::string part_texts(const Value* parts) {
    std::string out;
    if (!parts || !parts->is_array()) return out;
    for (const Value& part : *parts) {
      const std::string* text = string_member(part, "text");
      if (!text || text->empty()) continue;
      if (!out.empty()) out += kReasoningPartSeparator;
      out += *text;
    }
    return out;
  }

  // Reasoning the gateway remembered wins; reasoning the client sent back
  // fills in where it has none.
  static void fill_reasoning(std::optional<std::string>& reasoning, std::string sent) {
    if (!reasoning && !sent.empty()) reasoning = std::move(sent);
  }

  // A run of function calls from `first` on becomes one assistant message.
  // Returns the index of the first item after the run.
  std::size_t function_call_group(const std::vector<Value>& items, std::size_t first, std::string sent_reasoning) {
    std::vector<Value> calls;
    std::vector<std::string> call_ids;
    std::optional<std::string> reasoning;
    std::size_t i = first;
    for (; i < items.size(); ++i) {
      const Value& item = items[i];
      const std::string* type = string_member(item, "type");
      if (type && left_out(item, *type)) continue;
      if (!type || *type != "function_call") break;
      std::string call_id = json::string_member_or(item, "call_id", "");
      Value function = Value::object();
      function["arguments"] = json::string_member_or(item, "arguments", "{}");
      function["name"] = json::string_member_or(item, "name", "");
      Value call = Value::object();
      call["function"] = std::move(function);
      call["id"] = call_id;
      call["type"] = "function";
      calls.push_back(std::move(call));
      if (!reasoning) reasoning = sessions_.get_reasoning(call_id);
      call_ids.push_back(std::move(call_id));
    }
    ChatMessage assistant;
    assistant.role = "assistant";
    assistant.tool_calls = std::move(calls);
    if (!reasoning) reasoning = sessions_.get_turn_reasoning(assistant);
    if (!reasoning) reasoning = SessionStore::scan_history_reasoning(messages_, call_ids);
    fill_reasoning(reasoning, std::move(sent_reasoning));
    assistant.reasoning_content = std::move(reasoning);
    messages_.push_back(std::move(assistant));
    return i;
  }

  void tool_output(const Value& item) {
    std::string text = tool_output_text(item);
    const Value* success = member(item, "success");
    if (success && success->is_boolean() && !success->get<bool>()) text.insert(0, "[FAILED] ");
    ChatMessage m = text_message("tool", std::move(text));
    m.tool_call_id = json::string_member_or(item, "call_id", "");
    messages_.push_back(std::move(m));
  }

  void message_item(const Value& item, std::string sent_reasoning) {
    ChatMessage m;
    const std::string* role = string_member(item, "role");
    m.role = !role ? "user" : *role == "developer" ? "system" : *role;

    const Value* content = member(item, "content");
    if (!content) {
      m.content = Value("");
    } else if (content->is_string()) {
      const std::string& text = content->get_ref<const std::string&>();
      if (contains_data_image(text)) {
        has_images_ = true;
        m.content = split_data_url_text(text);
      } else {
        m.content = *content;
      }
    } else if (content->is_array()) {
      if (list_has_image(*content)) {
        has_images_ = true;
        m.content = build_content_parts(*content);
      } else {
        m.content = Value(flatten_content_text(*content));
      }
    } else {
      m.content = Value(json::to_string(*content));
    }

    if (m.role == "assistant") {
      m.reasoning_content = sessions_.get_turn_reasoning(m);
      fill_reasoning(m.reasoning_content, std::move(sent_reasoning));
    }
    messages_.push_back(std::move(m));
  }

  static bool list_has_image(const Value& parts) {
    for (const Value& part : parts) {
      if (const std::string* type = string_member(part, "type")) {
        if (*type == "image_url" || *type == "input_image") return true;
      }
      if (const std::string* text = string_member(part, "text")) {
        if (contains_data_image(*text)) return true;
      }
    }
    return false;
  }

  static constexpr std::string_view kReasoningPartSeparator = "\n\n";

  std::vector<ChatMessage>& messages_;
  const SessionStore& sessions_;
  bool has_images_ = false;
  std::string pending_reasoning_;  // sent back, for the next message
};

// ---- Reasoning reminder ----

void put_reminder(std::vector<ChatMessage>& messages) {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == "user"; });
  if (last_user == messages.rend() || !last_user->content) return;
  Value& content = *last_user->content;
  if (content.is_string()) {
    content = Value(std::string(kReasoningReminder) + content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    Value part = Value::object();
    part["text"] = std::string(kReasoningReminder);
    part["type"] = "text";
    content.insert(content.begin(), std::move(part));
  }
}

// ---- Orphan tool messages ----

// Keeps a tool message only inside the run of tool messages right after an
// assistant message whose calls it answers, and only when that run answers
// every call; an assistant message with calls and no answers stays only at
// the end of the list (calls still pending). Returns the kept messages and
// counts the dropped ones in `dropped`.
std::vector<ChatMessage> drop_orphans(std::vector<ChatMessage> messages, std::size_t& dropped) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  dropped = 0;
  const std::size_t n = messages.size();
  std::size_t i = 0;
  while (i < n) {
    ChatMessage& m = messages[i];
    if (m.role == "tool") {
      ++dropped;
      ++i;
      continue;
    }
    if (m.role != "assistant" || !m.tool_calls) {
      out.push_back(std::move(m));
      ++i;
      continue;
    }
    const std::vector<std::string> ids = tool_call_ids(m);
    const std::set<std::string> expected(ids.begin(), ids.end());
    std::set<std::string> answered;
    std::vector<std::size_t> aside;
    std::size_t j = i + 1;
    for (; j < n && messages[j].role == "tool"; ++j) {
      const std::optional<std::string>& answers = messages[j].tool_call_id;
      if (answers && !expected.empty() && expected.contains(*answers)) {
        answered.insert(*answers);
        aside.push_back(j);
      } else {
        ++dropped;
      }
    }
    const bool complete = !expected.empty() && answered == expected;
    const bool pending = j == n && aside.empty();
    if (complete || pending) {
      out.push_back(std::move(m));
      for (std::size_t k : aside) out.push_back(std::move(messages[k]));
    } else {
      dropped += 1 + aside.size();
    }
    i = j;
  }
  return out;
}

// ---- Request fields ----

std::optional<Value> response_format(const std::optional<Value>& text) {
  if (!text) return std::nullopt;
  const Value* format = member(*text, "format");
  if (!format) return std::nullopt;
  const std::string* type = string_member(*format, "type");
  if (!type) return std::nullopt;
  if (*type == "json_object") return Value{{"type", "json_object"}};
  if (*type != "json_schema") return std::nullopt;
  Value json_schema = Value::object();
  json_schema["name"] = json::string_member_or(*format, "name", "response");
  const Value* schema = member(*format, "schema");
  json_schema["schema"] = schema ? *schema : Value::object();
  const Value* strict = member(*format, "strict");
  json_schema["strict"] = strict && strict->is_boolean() ? strict->get<bool>() : false;
  Value out = Value::object();
  out["json_schema"] = std::move(json_schema);
  out["type"] = "json_schema";
  return out;
}

// The request's tool choice in the Chat Completions form. A function or
// custom tool named by the choice is chosen by name when the chat request
// offers a function of that name (the conversion turns a custom tool into
// one); an allowed-tools choice keeps only its mode; the choice of any
// other tool (one the gateway runs itself or keeps from the upstream), or
// of a name the upstream is not offered, lets the model choose ("auto").
// A string choice is sent as it is.
std::optional<Value> chat_tool_choice(const std::optional<Value>& choice, const std::vector<ChatTool>& tools) {
  if (!choice || choice->is_string()) return choice;
  const Value auto_choice("auto");
  const std::string* type = string_member(*choice, "type");
  if (!type) return auto_choice;
  if (*type == "allowed_tools") {
    const std::string* mode = string_member(*choice, "mode");
    return mode ? Value(*mode) : auto_choice;
  }
  if (*type != "function" && *type != "custom") return auto_choice;
  const std::string* name = string_member(*choice, "name");
  const bool offered = name && std::any_of(tools.begin(), tools.end(),
                                           [&](const ChatTool& tool) { return tool.name == *name; });
  if (!offered) return auto_choice;
  return Value{{"type", "function"}, {"function", {{"name", *name}}}};
}

bool asks_for_web_search(const std::vector<Value>& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const Value& tool) {
    const std::string* type = string_member(tool, "type");
    return type && (*type == "web_search" || *type == "web_search_preview");
  });
}

}  // namespace

ChatTranslation to_chat_request(const ResponsesRequest& request, std::vector<ChatMessage> prior_messages,
                                const SessionStore& sessions, const ModelMap& model_map,
                                bool chinese_thinking) {
  std::vector<ChatMessage> messages = std::move(prior_messages);
  put_system_message(messages, request, chinese_thinking);

  bool has_images = false;
  if (request.input.is_text()) {
    messages.push_back(text_message("user", request.input.text()));
  } else {
    InputWalk walk(messages, sessions);
    walk.run(request.input.items());
    has_images = walk.has_images();
  }

  if (chinese_thinking && !messages.empty()) put_reminder(messages);

  std::size_t dropped = 0;
  messages = drop_orphans(std::move(messages), dropped);
  if (dropped > 0) detail::log().info("dropped {} orphan tool message(s) before upstream translation", dropped);

  for (ChatMessage& m : messages) {
    if (!m.content && !m.tool_calls) m.content = Value("");
  }

  ChatTranslation out;
  ChatRequest& chat = out.request;
  chat.model = resolve_model(request.model, model_map);
  chat.messages = std::move(messages);
  chat.tools = request.tools.chat_form(chat_tools);
  chat.temperature = request.temperature;
  chat.top_p = request.top_p;
  chat.max_tokens = request.max_output_tokens;
  chat.stream = request.stream;
  std::optional<std::string_view> effort;
  if (request.reasoning && request.reasoning->effort) effort = *request.reasoning->effort;
  EffortOptions options = map_effort(effort);
  chat.reasoning_effort = std::move(options.reasoning_effort);
  chat.thinking = std::move(options.thinking);
  chat.tool_choice = chat_tool_choice(request.tool_choice, chat.tools);
  chat.parallel_tool_calls = request.parallel_tool_calls;
  chat.response_format = response_format(request.text);
  chat.user = request.user           ? request.user
              : request.safety_identifier ? request.safety_identifier
                                          : request.prompt_cache_key;
  if (request.stream) chat.stream_options = StreamOptions{true};
  if (asks_for_web_search(request.tools)) {
    chat.web_search_options = Value{{"search_context", {{"cache_control", {{"type", "ephemeral"}}}}}};
  }
  out.has_images = has_images;
  return out;
}

}  // namespace morlith::translate
