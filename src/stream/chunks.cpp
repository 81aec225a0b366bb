/*
 * Turns upstream chat-completion chunks into Responses stream events and keeps all progress in one
 * StreamState. handle_stream_data() is called once per upstream data text. A trimmed "[DONE]" ends
 * the stream, empty text is skipped, and undecodable text records stream_error. Any other chunk
 * stores its usage and applies each choice's delta in order. handle_delta() opens a reasoning item
 * only for reasoning that arrives before any text or tool call, closes it when the answer moves
 * on, and only accumulates tool-call fragments by their index. After kDone, close_stream_items()
 * closes what is still open and returns the items in output order.
 */
#include "stream/chunks.hpp"


#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "stream/events.hpp"
#include "stream/log.hpp"
#include "types/chunk.hpp"

namespace morlith {
using stream_detail::logger;

namespace {

// Whitespace is trimmed first, so " [DONE] " also ends the stream.
bool is_done_marker(std::string_view data) { return trim_unicode_whitespace(data) == "[DONE]"; }

// Closes the reasoning item while it is open: the answer moves on to its
// text or its calls.
void close_reasoning(StreamState& s, EventWriter& events) {
  // The guard makes repeated calls harmless, since the delta path, the tool-call path and
  // close_stream_items() can all reach this for the same item.
  if (!s.reasoning_started || s.reasoning_closed) return;
  s.reasoning_closed = true;
  // Records how much of reasoning_text the closed item holds, because reasoning that arrives later
  // still grows reasoning_text.
  s.reasoning_item_size = s.reasoning_text.size();
  (void)events.reasoning_done(s.reasoning_index, s.reasoning_id, s.reasoning_text);
}

void handle_delta(StreamState& s, ChatDelta& d, std::vector<SseEvent>& out) {
  // Empty reasoning pieces are dropped completely: they are neither remembered nor sent as deltas.
  if (d.reasoning_content && !d.reasoning_content->empty()) {
    s.reasoning_text += *d.reasoning_content;
    // An item only for reasoning that comes first; later pieces are
    // remembered only (see close_stream_items()).
    if (!s.reasoning_started && !s.message_started && s.tool_calls.empty()) {
      EventWriter events(s.sequence, out);
      s.reasoning_index = s.items_started();
      s.reasoning_started = true;
      events.reasoning_added(s.reasoning_index, s.reasoning_id);
    }
    // This covers the piece that just opened the item as well, so the first "Hm" yields both the
    // added events and its delta; after the close, pieces are only appended.
    if (s.reasoning_started && !s.reasoning_closed) {
      EventWriter(s.sequence, out).reasoning_delta(s.reasoning_index, s.reasoning_id, *d.reasoning_content);
    }
  }
  if (d.content && !d.content->empty()) {
    EventWriter events(s.sequence, out);
    if (!s.message_started) {
      // The reasoning item is closed before the message is announced, so one item is open at a
      // time. For example, reasoning first gives reasoning index 0 and message index 1.
      close_reasoning(s, events);
      s.message_index = s.items_started();
      s.message_started = true;
      events.message_added(s.message_index, s.message_id);
    }
    s.assistant_text += *d.content;
    events.text_delta(s.message_index, s.message_id, *d.content);
  }
  if (d.tool_calls && !d.tool_calls->empty()) {
    EventWriter events(s.sequence, out);
    // A tool call also closes reasoning, but no events are written for the calls here; they are
    // only gathered into s.tool_calls by call.index.
    close_reasoning(s, events);
    for (auto& call : *d.tool_calls) {
      ToolCallAccum& acc = s.tool_calls[call.index];
      // The id is replaced only by a non-empty id, while name fragments are appended. The
      // arguments string is created on the first fragment even if that fragment is empty, so "no
      // arguments" and "empty arguments" stay distinct.
      if (call.id && !call.id->empty()) acc.id = std::move(*call.id);
      if (call.function) {
        if (call.function->name && !call.function->name->empty()) acc.name += *call.function->name;
        if (call.function->arguments) {
          if (!acc.arguments) acc.arguments.emplace();
          *acc.arguments += *call.function->arguments;
        }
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
    // Bytes below 0x20 and the 0x7f byte are escaped, so a newline 0x0a becomes "\x0a". Bytes 0x80
    // and above pass unchanged, which leaves UTF-8 sequences intact.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // High nibble, then low nibble, in lowercase hex.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ChunkStep handle_stream_data(StreamState& s, std::string_view data, std::vector<SseEvent>& out) {
  // The marker check comes before the empty check and before parsing, so "[DONE]" is never handed
  // to the JSON reader.
  if (is_done_marker(data)) {
    s.done = true;
    return ChunkStep::kDone;
  }
  if (data.empty()) return ChunkStep::kContinue;
  auto chunk = ChatStreamChunk::deserialize(data);
  if (!chunk) {
    const std::string message = chunk.error().to_string();
    // Only a 120-byte prefix is logged, with control bytes escaped, so a broken chunk stays on one
    // log line.
    logger().warn("chunk parse: {} \u2014 data prefix: {}", message, escape_controls(utf8_prefix(data, 120)));
    // Events already appended to `out` by earlier chunks stay there; the caller decides what to do
    // with kFailed.
    s.stream_error = "invalid upstream stream chunk: " + message;
    return ChunkStep::kFailed;
  }
  // Usage is replaced only by a chunk that carries it, so the last chunk that has usage wins.
  if (chunk->usage) s.usage = std::move(chunk->usage);
  // Every choice feeds the same state, so deltas of several choices are merged into one set of
  // items.
  for (auto& choice : chunk->choices) handle_delta(s, choice.delta, out);
  return ChunkStep::kContinue;
}

std::vector<json::Value> close_stream_items(StreamState& s, std::vector<SseEvent>& out) {
  EventWriter events(s.sequence, out);
  std::vector<json::Value> items;
  if (s.reasoning_started) {
    // The reasoning item is still open only if neither text nor a tool call ever came;
    // close_reasoning() does nothing otherwise.
    close_reasoning(s, events);  // reasoning without text or calls
    items.push_back(reasoning_item_json(s.reasoning_id, s.reasoning_item_text()));
  }
  if (s.message_started) items.push_back(events.message_done(s.message_index, s.message_id, s.assistant_text));
  // Reasoning whose first piece came after text or a call never got an item. It is announced here
  // after the message, with all its text as one delta. For example, "Hi" then "Hm" gives message
  // index 0 and reasoning index 1.
  if (!s.reasoning_started && !s.reasoning_text.empty()) {
    s.reasoning_index = s.items_started();
    s.reasoning_started = true;
    events.reasoning_added(s.reasoning_index, s.reasoning_id);
    events.reasoning_delta(s.reasoning_index, s.reasoning_id, s.reasoning_text);
    close_reasoning(s, events);
    items.push_back(reasoning_item_json(s.reasoning_id, s.reasoning_item_text()));
  }
  return items;
}

}  // namespace morlith
