#include "stream/chunks.hpp"


#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "stream/events.hpp"
#include "stream/log.hpp"
#include "types/chunk.hpp"

namespace morlith {
using stream_detail::logger;

namespace {

bool is_done_marker(std::string_view data) { return trim_unicode_whitespace(data) == "[DONE]"; }

void handle_delta(StreamState& s, ChatDelta& d, std::vector<SseEvent>& out) {
  if (d.reasoning_content && !d.reasoning_content->empty()) {
    EventWriter events(s.sequence, out);
    if (!s.reasoning_started) {
      s.reasoning_index = s.items_started();
      s.reasoning_started = true;
      events.reasoning_added(s.reasoning_index, s.reasoning_id);
    }
    s.reasoning_text += *d.reasoning_content;
    events.reasoning_delta(s.reasoning_index, s.reasoning_id, *d.reasoning_content);
  }
  if (d.content && !d.content->empty()) {
    EventWriter events(s.sequence, out);
    if (!s.message_started) {
      s.message_index = s.items_started();
      s.message_started = true;
      events.message_added(s.message_index, s.message_id);
    }
    s.assistant_text += *d.content;
    events.text_delta(s.message_index, s.message_id, *d.content);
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

}  // namespace morlith
