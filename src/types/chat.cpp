/*
 * Converts the chat records to and from JSON text. ChatRequest::serialize writes the whole request
 * through one Writer, calling ChatMessage::serialize for each message and splicing in each tool's
 * stored text. ChatMessage::decode reads a message field by field through decode_record.
 * ChatTool::of keeps a client tool as compact text plus its function name. Absent optionals are
 * skipped on every write path, so equal records give equal bytes.
 */
#include "types/chat.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

// Each field's position here is the index the decode callback switches on, so the cases in
// ChatMessage::decode must follow this order.
constexpr std::string_view kMessageFields[] = {"role", "content",
                                               "reasoning_content", "tool_calls", "tool_call_id", "name"};
constexpr json::RecordShape kMessageShape{"ChatMessage", kMessageFields, 6, 1};

}  // namespace

ChatTool ChatTool::of(const json::Value& tree) {
  // The name stays absent unless the tree is an object whose "function" is an object with a string
  // "name"; any other shape still keeps its text.
  ChatTool out{json::to_string(tree), std::nullopt, std::nullopt};
  if (tree.is_object()) {
    auto function = tree.find("function");
    if (function != tree.end() && function->is_object()) {
      auto name = function->find("name");
      if (name != function->end() && name->is_string()) out.name = name->get<std::string>();
    }
  }
  return out;
}

void StreamOptions::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("include_usage");
  w.boolean(include_usage);
  w.end_object();
}

// Keys follow the member order, and role is the only key that is always written.
void ChatMessage::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("role");
  w.string(role);
  if (content) {
    w.key("content");
    // Written with value(), so whatever JSON the content holds, a string or an array, passes
    // through as it is.
    w.value(*content);
  }
  if (reasoning_content) {
    w.key("reasoning_content");
    w.string(*reasoning_content);
  }
  if (tool_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& call : *tool_calls) w.value(call);
    w.end_array();
  }
  if (tool_call_id) {
    w.key("tool_call_id");
    w.string(*tool_call_id);
  }
  if (name) {
    w.key("name");
    w.string(*name);
  }
  w.end_object();
}

bool ChatMessage::decode(json::Reader& r, ChatMessage& m) {
  using json::read_optional;
  auto text = [&](std::optional<std::string>& out) {
    return read_optional(r, out, [&](std::string& s) { return r.read_string(s); });
  };
  return json::decode_record(r, kMessageShape, [&](std::size_t i) -> bool {
    switch (i) {
      case 0: return r.read_string(m.role);
      case 1: return read_optional(r, m.content, [&](json::Value& v) { return r.read_value(v); });
      case 2: return text(m.reasoning_content);
      case 3:
        return read_optional(r, m.tool_calls, [&](std::vector<json::Value>& v) { return r.read_values(v); });
      case 4: return text(m.tool_call_id);
      // Index 5 is "name", the last of the six fields.
      default: return text(m.name);
    }
  });
}

void ChatRequest::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("messages");
  w.begin_array();
  for (const auto& m : messages) m.serialize(w);
  w.end_array();
  if (!tools.empty()) {
    w.key("tools");
    w.begin_array();
    // Each tool's text is already one compact JSON value from ChatTool::of, so it is spliced in
    // with raw() and no tree is rebuilt.
    for (const auto& t : tools) w.raw(t.text);
    w.end_array();
  }
  if (temperature) {
    w.key("temperature");
    w.f64(*temperature);
  }
  if (top_p) {
    w.key("top_p");
    w.f64(*top_p);
  }
  if (max_tokens) {
    w.key("max_tokens");
    w.u64(*max_tokens);
  }
  w.key("stream");
  w.boolean(stream);
  auto untyped = [&](const char* key, const std::optional<json::Value>& v) {
    if (!v) return;
    w.key(key);
    w.value(*v);
  };
  if (reasoning_effort) {
    w.key("reasoning_effort");
    w.string(*reasoning_effort);
  }
  untyped("thinking", thinking);
  untyped("tool_choice", tool_choice);
  if (parallel_tool_calls) {
    w.key("parallel_tool_calls");
    w.boolean(*parallel_tool_calls);
  }
  untyped("response_format", response_format);
  if (user) {
    w.key("user");
    w.string(*user);
  }
  if (stream_options) {
    w.key("stream_options");
    stream_options->serialize(w);
  }
  untyped("web_search_options", web_search_options);
  w.end_object();
}

std::string ChatRequest::serialize() const {
  // Room for the text contents up front: a large request would otherwise
  // grow the string by doubling and hold both sizes for a moment.
  std::size_t text = 1024;
  for (const ChatMessage& m : messages) {
    // Only string contents count, at 64 extra bytes each; two messages of 1000 and 500 characters
    // reserve 1024 + 1064 + 564 = 2652 bytes.
    if (m.content && m.content->is_string()) text += m.content->get_ref<const std::string&>().size() + 64;
  }
  std::string out;
  out.reserve(text);
  serialize(out);
  return out;
}

}  // namespace morlith
