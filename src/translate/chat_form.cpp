#include "translate/chat_form.hpp"

#include <algorithm>
#include <iterator>

#include "common/siphash.hpp"
#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "translate/tool_call_item.hpp"
#include "translate/tool_output.hpp"
#include "translate/tool_search.hpp"

namespace morlith::translate {
namespace {

using json::Value;

// The input item types that have no Chat Completions form: the calls of
// tools that the hosted API (or the gateway itself, as the file search)
// runs, with their outputs, and the items that steer the hosted API. A
// client without stored responses sends them back with the rest of an
// answer's output; the answer that used them is in the history already.
// (The gateway's own local calls, "mcp_tool_call" and "computer_call", are
// the model's calls and go back as such.)
constexpr std::string_view kNoChatFormTypes[] = {
    "additional_tools", "apply_patch_call", "apply_patch_call_output", "code_interpreter_call", "compaction",
    "compaction_trigger", "configuration_update", "custom_tool_call", "file_search_call",
    "image_generation_call", "item_reference", "local_shell_call", "local_shell_call_output",
    "mcp_approval_request", "mcp_approval_response", "mcp_call", "mcp_list_tools", "program",
    "program_output", "shell_call", "shell_call_output", "web_search_call",
};

constexpr std::string_view kParagraph = "\n\n";

bool list_has_image(const Value& parts) {
  for (const Value& part : parts) {
    if (const std::string* type = json::string_member(part, "type")) {
      if (*type == "image_url" || *type == "input_image") return true;
    }
    if (const std::string* text = json::string_member(part, "text")) {
      if (contains_data_image(*text)) return true;
    }
  }
  return false;
}

// The string "text" members of a list of parts, joined as paragraphs.
std::string part_texts(const Value* parts) {
  std::string out;
  if (!parts || !parts->is_array()) return out;
  for (const Value& part : *parts) {
    const std::string* text = json::string_member(part, "text");
    if (!text || text->empty()) continue;
    if (!out.empty()) out += kParagraph;
    out += *text;
  }
  return out;
}

// A value as a hash piece: a string as its bytes (no copy, however long),
// anything else as its compact JSON text; marked apart.
void feed(SipHasher13& h, const Value& v) {
  if (v.is_string()) {
    h.write_str("s");
    h.write_str(v.get_ref<const std::string&>());
  } else {
    h.write_str("j");
    h.write_str(json::to_string(v));
  }
}

}  // namespace

bool left_out(const Value& item, std::string_view type) {
  if (type == "message" || type == "reasoning" || is_call_item_type(type) || is_tool_output_type(type)) {
    return false;
  }
  if (std::find(std::begin(kNoChatFormTypes), std::end(kNoChatFormTypes), type) != std::end(kNoChatFormTypes)) {
    return true;
  }
  return !json::member(item, "role") && !json::member(item, "content");
}

MessageForm message_form(const Value& item) {
  MessageForm form;
  const std::string* role = json::string_member(item, "role");
  form.role = !role ? "user" : *role == "developer" ? "system" : *role;
  const Value* content = json::member(item, "content");
  if (!content) {
    form.content = Value("");
  } else if (content->is_string()) {
    const std::string& text = content->get_ref<const std::string&>();
    form.has_images = contains_data_image(text);
    form.content = form.has_images ? split_data_url_text(text) : *content;
  } else if (content->is_array()) {
    form.has_images = list_has_image(*content);
    form.content = form.has_images ? build_content_parts(*content) : Value(flatten_content_text(*content));
  } else {
    form.content = Value(json::to_string(*content));
  }
  return form;
}

std::string reasoning_text(const Value& item) {
  std::string text = part_texts(json::member(item, "summary"));
  if (text.empty()) text = part_texts(json::member(item, "content"));
  return text;
}

std::optional<std::uint64_t> item_fingerprint(const Value& item) {
  const std::string* type = json::string_member(item, "type");
  if (type && left_out(item, *type)) return std::nullopt;
  if (type && *type == "reasoning") return reasoning_fingerprint(reasoning_text(item));
  if (type && is_call_item_type(*type)) {
    std::optional<Value> call = chat_tool_call(item);
    if (!call) return std::nullopt;
    return call_fingerprint(*call);
  }
  if (type && is_tool_output_type(*type)) return tool_fingerprint(output_message(item));
  const MessageForm form = message_form(item);
  return message_fingerprint(form.role, form.content);
}

std::optional<CarriedItem> carried_item(const Value& item) {
  const std::string* id = json::string_member(item, "id");
  if (!id) return std::nullopt;
  std::optional<std::uint64_t> fingerprint = item_fingerprint(item);
  if (!fingerprint) return std::nullopt;
  CarriedItem out{*id, *fingerprint, CarriedItem::Kind::kMessage, {}};
  const std::string type = json::string_member_or(item, "type", "");
  if (type == "reasoning") {
    out.kind = CarriedItem::Kind::kReasoning;
  } else if (is_call_item_type(type)) {
    out.kind = CarriedItem::Kind::kCall;
    out.call_id = json::string_member_or(item, "call_id", "");
  } else if (is_tool_output_type(type)) {
    out.kind = CarriedItem::Kind::kToolOutput;
  }
  return out;
}

std::uint64_t message_fingerprint(std::string_view role, const Value& content) {
  SipHasher13 h;
  h.write_str("message");
  h.write_str(role);
  feed(h, content);
  return h.finish();
}

std::uint64_t call_fingerprint(const Value& chat_call) {
  const Value* function = json::member(chat_call, "function");
  const std::string* arguments = json::string_member(function, "arguments");
  SipHasher13 h;
  h.write_str("call");
  h.write_str(json::string_member_or(chat_call, "id", ""));
  h.write_str(json::string_or(json::member(function, "name"), ""));
  // JSON arguments count by what they say, not by how they are spelt.
  if (!arguments) {
    h.write_str("none");
  } else if (auto parsed = json::parse(*arguments)) {
    h.write_str("json");
    h.write_str(json::to_string(*parsed));
  } else {
    h.write_str("text");
    h.write_str(*arguments);
  }
  return h.finish();
}

std::uint64_t tool_fingerprint(const ChatMessage& tool_message) {
  SipHasher13 h;
  h.write_str("tool");
  h.write_str(tool_message.tool_call_id.value_or(""));
  if (tool_message.content) {
    feed(h, *tool_message.content);
  } else {
    feed(h, Value(""));
  }
  return h.finish();
}

std::uint64_t reasoning_fingerprint(std::string_view text) {
  SipHasher13 h;
  h.write_str("reasoning");
  h.write_str(text);
  return h.finish();
}

}  // namespace morlith::translate
