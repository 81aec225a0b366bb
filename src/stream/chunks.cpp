#include "stream/chunks.hpp"


#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "stream/events.hpp"
#include "stream/log.hpp"
#include "types/chunk.hpp"

namespace morlith {
using stream_detail::logger;

namespace {

bool is_done_marker(std::string_view data) { return trim_unicode_whitespace(data) == "[DONE]"; }

// A delta event written directly, its keys in sorted order, as the hot path
// of the stream: {"content_index":0,"delta":...,"item_id":...,
// "output_index":N,"sequence_number":S,"type":...}.
SseEvent delta_event(StreamState& s, std::string_view type, std::string_view item_id, std::uint64_t output_index,
                     std::string_view delta) {
  ++s.sequence;
  std::string data;
  data.reserve(delta.size() + item_id.size() + type.size() + 96);
  json::Writer w(data);
  w.begin_object();
  w.key("content_index");
  w.u64(0);
  w.key("delta");
  w.string(delta);
  w.key("item_id");
  w.string(item_id);
  w.key("output_index");
  w.u64(output_index);
  w.key("sequence_number");
  w.u64(s.sequence);
  w.key("type");
  w.string(type);
  w.end_object();
  return SseEvent{std::string(type), std::move(data)};
}

void handle_delta(StreamState& s, ChatDelta& d, std::vector<SseEvent>& out) {
  if (d.reasoning_content && !d.reasoning_content->empty()) {
    if (!s.reasoning_started) {
      s.reasoning_index = s.items_started();
      s.reasoning_started = true;
      out.push_back(event_with_sequence(s.sequence, "response.output_item.added",
                                        {{"type", "response.output_item.added"},
                                         {"output_index", s.reasoning_index},
                                         {"item",
                                          {{"type", "reasoning_summary"},
                                           {"id", s.reasoning_id},
                                           {"status", "in_progress"},
                                           {"summary_index", 0}}}}));
    }
    s.reasoning_text += *d.reasoning_content;
    out.push_back(delta_event(s, "response.reasoning_summary_text.delta", s.reasoning_id, s.reasoning_index,
                              *d.reasoning_content));
  }
  if (d.content && !d.content->empty()) {
    if (!s.message_started) {
      s.message_index = s.items_started();
      s.message_started = true;
      out.push_back(event_with_sequence(s.sequence, "response.output_item.added",
                                        {{"type", "response.output_item.added"},
                                         {"output_index", s.message_index},
                                         {"item",
                                          {{"type", "message"},
                                           {"id", s.message_id},
                                           {"role", "assistant"},
                                           {"status", "in_progress"},
                                           {"content", json::Value::array()}}}}));
    }
    s.assistant_text += *d.content;
    out.push_back(delta_event(s, "response.output_text.delta", s.message_id, s.message_index, *d.content));
  }
  if (d.tool_calls) {
    for (auto& call : *d.tool_calls) {
      ToolCallAccum& acc = s.tool_calls[call.index];
      if (call.id && !call.id->empty()) acc.id = std::move(*call.id);
      if (call.function) {
        if (call.function->name && !call.function->name->empty()) acc.name += *call.function->name;
        if (call.function->arguments) acc.arguments += *call.function->arguments;
      }
    }
  }
}

}  // namespace

std::string escape_controls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ChunkStep handle_stream_data(StreamState& s, std::string_view data, std::vector<SseEvent>& out) {
  if (is_done_marker(data)) {
    s.done = true;
    return ChunkStep::kDone;
  }
  if (data.empty()) return ChunkStep::kContinue;
  auto chunk = ChatStreamChunk::deserialize(data);
  if (!chunk) {
    const std::string message = chunk.error().to_string();
    logger().warn("chunk parse: {} \u2014 data prefix: {}", message, escape_controls(utf8_prefix(data, 120)));
    s.stream_error = "invalid upstream stream chunk: " + message;
    return ChunkStep::kFailed;
  }
  if (chunk->usage) s.usage = std::move(chunk->usage);
  for (auto& choice : chunk->choices) handle_delta(s, choice.delta, out);
  return ChunkStep::kContinue;
}

json::Value reasoning_item_json(const std::string& id, const std::string& text) {
  return {{"type", "reasoning"},
          {"id", id},
          {"status", "completed"},
          {"content", json::Value::array({json::Value{{"type", "summary_text"}, {"text", text}}})}};
}

json::Value message_item_json(const std::string& id, const std::string& text) {
  return {{"type", "message"},
          {"id", id},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", json::Value::array({json::Value{{"type", "output_text"}, {"text", text}}})}};
}

}  // namespace morlith
