/*
 * Builds the JSON payload of every Responses stream event and appends it, numbered, to a
 * caller-owned vector through EventWriter, which holds references to a shared counter and event
 * list. Most events go through emit(), which stamps "type", an optional marker key and the next
 * sequence number onto a json::Value. Deltas are written directly with json::Writer.
 * Response-level events splice the response text in as raw JSON. The lifecycle methods call the
 * single-event methods in the fixed order a client expects: item added, part opened, deltas, text
 * done, part done, item done. The counter is raised before each event, so a stream starting at 0
 * numbers its first event 1.
 */
#include "stream/events.hpp"

#include "json/access.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

// The fixed value of the marker key that every event carries when the writer's flag is set.
constexpr std::string_view kObfuscation = "relay_replay";

// A copy of a finished item as it is announced: in progress, without the
// texts and arguments that its later events carry.
json::Value announced_form(const json::Value& item, std::string_view type) {
  json::Value added = item;
  // A non-object item is announced unchanged, since no keys can be set on it.
  if (!added.is_object()) return added;
  added["status"] = "in_progress";
  // Only the three known types lose their payload. For example, a function_call with arguments
  // "{\"a\":1}" is announced with "" and any other type keeps its keys apart from status.
  if (type == "message") added["content"] = json::Value::array();
  if (type == "function_call") added["arguments"] = "";
  if (type == "reasoning") added["summary"] = json::Value::array();
  return added;
}

// {"type": name, "response": R} with R the object text `response_text` put
// in as it stands, numbered with `counter`; the keys in sorted order.
SseEvent response_event(std::uint32_t& counter, std::string_view name, std::string_view response_text,
                        bool obfuscation) {
  // The counter is raised first, so this event carries the new value.
  ++counter;
  std::string data;
  json::Writer w(data);
  w.begin_object();
  // Keys are written by hand in sorted order: the optional marker, response, sequence_number,
  // type.
  if (obfuscation) {
    w.key("obfuscation");
    w.string(kObfuscation);
  }
  w.key("response");
  // The response text is inserted unparsed, so it must already be a complete JSON object; anything
  // else corrupts the event.
  w.raw(response_text);
  w.key("sequence_number");
  w.u64(counter);
  w.key("type");
  w.string(name);
  w.end_object();
  return SseEvent{std::string(name), std::move(data)};
}

// Advances `counter` and stamps the object `payload` with it as
// "sequence_number" (replacing any earlier one).
SseEvent event_with_sequence(std::uint32_t& counter, std::string_view name, json::Value payload) {
  ++counter;
  // Assigning overwrites a sequence_number that the payload may already hold.
  payload["sequence_number"] = counter;
  return SseEvent{std::string(name), json::to_string(payload)};
}

// A tool-call item (translate/tool_call_item.hpp) as the stream announces
// it: completed as it is, or while in progress with status "in_progress"
// and empty "arguments" (when it has arguments).
json::Value response_tool_call_json(const ResponsesOutputItem& item, bool in_progress) {
  json::Value v = item.to_value();
  if (in_progress) {
    v["status"] = "in_progress";
    // Arguments are emptied only when the item has them; an item without arguments keeps what
    // to_value() gives.
    if (item.arguments) v["arguments"] = std::string();
  }
  return v;
}

// The non-empty string "text" of a part, or nothing.
const std::string* part_text(const json::Value& part) {
  const std::string* text = json::string_member(part, "text");
  // An empty text counts as absent, so finished_item() sends no delta for it but still a done
  // event with "".
  return text != nullptr && !text->empty() ? text : nullptr;
}

}  // namespace

json::Value output_text_part(std::string_view text) {
  return {{"type", "output_text"},
          {"text", text},
          {"annotations", json::Value::array()},
          {"logprobs", json::Value::array()}};
}

json::Value reasoning_text_part(std::string_view text) { return {{"type", "reasoning_text"}, {"text", text}}; }

json::Value summary_text_part(std::string_view text) { return {{"type", "summary_text"}, {"text", text}}; }

json::Value reasoning_item_json(std::string_view id, std::string_view text) {
  return {{"type", "reasoning"},
          {"id", id},
          {"status", "completed"},
          {"content", json::Value::array({reasoning_text_part(text)})},
          {"summary", json::Value::array({summary_text_part(text)})}};
}

json::Value message_item_json(std::string_view id, std::string_view text) {
  return {{"type", "message"},
          {"id", id},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", json::Value::array({output_text_part(text)})}};
}

void EventWriter::emit(std::string_view name, json::Value payload) {
  // The name always overwrites a "type" in the payload, so callers cannot send a mismatched type.
  payload["type"] = name;
  if (obfuscation_) payload["obfuscation"] = kObfuscation;
  out_.push_back(event_with_sequence(sequence_, name, std::move(payload)));
}

// The keys in sorted order: content_index, delta, item_id, logprobs,
// obfuscation, output_index, sequence_number, summary_index, type.
void EventWriter::delta(std::string_view name, std::uint64_t index, std::string_view item_id,
                        const std::uint64_t* content_index, const std::uint64_t* summary_index, bool logprobs,
                        std::string_view delta) {
  // Raised before writing, like every other event path, so numbering stays continuous across
  // emit() and delta().
  ++sequence_;
  std::string data;
  // The keys, the punctuation and the numbers take under 144 bytes; a few
  // escapes in the delta still fit.
  data.reserve(delta.size() + item_id.size() + name.size() + (obfuscation_ ? 192 : 160));
  json::Writer w(data);
  w.begin_object();
  // Optional keys sit in their sorted places: content_index first, logprobs after item_id,
  // summary_index after sequence_number. Moving one breaks the sorted-key rule the other events
  // keep.
  if (content_index != nullptr) {
    w.key("content_index");
    w.u64(*content_index);
  }
  w.key("delta");
  w.string(delta);
  w.key("item_id");
  w.string(item_id);
  if (logprobs) {
    w.key("logprobs");
    // An empty array, written only for text deltas.
    w.begin_array();
    w.end_array();
  }
  if (obfuscation_) {
    w.key("obfuscation");
    w.string(kObfuscation);
  }
  w.key("output_index");
  w.u64(index);
  w.key("sequence_number");
  w.u64(sequence_);
  if (summary_index != nullptr) {
    w.key("summary_index");
    w.u64(*summary_index);
  }
  w.key("type");
  w.string(name);
  w.end_object();
  out_.push_back(SseEvent{std::string(name), std::move(data)});
}

void EventWriter::response(std::string_view name, std::string_view response) {
  out_.push_back(response_event(sequence_, name, response, obfuscation_));
}

void EventWriter::created(std::string_view response) { this->response("response.created", response); }

void EventWriter::in_progress(std::string_view response) { this->response("response.in_progress", response); }

void EventWriter::completed(std::string_view response) { this->response("response.completed", response); }

void EventWriter::incomplete(std::string_view response) { this->response("response.incomplete", response); }

void EventWriter::failed(std::string_view response) { this->response("response.failed", response); }

void EventWriter::finished(std::string_view status, std::string_view response) {
  // Any status other than "incomplete" or "failed", including an empty one, is sent as
  // response.completed.
  if (status == "incomplete") {
    incomplete(response);
  } else if (status == "failed") {
    failed(response);
  } else {
    completed(response);
  }
}

void EventWriter::item_added(std::uint64_t index, json::Value item) {
  emit("response.output_item.added", {{"output_index", index}, {"item", std::move(item)}});
}

void EventWriter::item_done(std::uint64_t index, json::Value item) {
  emit("response.output_item.done", {{"output_index", index}, {"item", std::move(item)}});
}

void EventWriter::content_part_added(std::uint64_t index, std::string_view item_id, std::uint64_t content_index,
                                     json::Value part) {
  emit("response.content_part.added",
       {{"item_id", item_id}, {"output_index", index}, {"content_index", content_index}, {"part", std::move(part)}});
}

void EventWriter::output_text_done(std::uint64_t index, std::string_view item_id, std::uint64_t content_index,
                                   std::string_view text) {
  emit("response.output_text.done", {{"item_id", item_id},
                                     {"output_index", index},
                                     {"content_index", content_index},
                                     {"text", text},
                                     {"logprobs", json::Value::array()}});
}

void EventWriter::content_part_done(std::uint64_t index, std::string_view item_id, std::uint64_t content_index,
                                    json::Value part) {
  emit("response.content_part.done",
       {{"item_id", item_id}, {"output_index", index}, {"content_index", content_index}, {"part", std::move(part)}});
}

void EventWriter::summary_part_added(std::uint64_t index, std::string_view item_id, std::uint64_t summary_index,
                                     json::Value part) {
  emit("response.reasoning_summary_part.added",
       {{"item_id", item_id}, {"output_index", index}, {"summary_index", summary_index}, {"part", std::move(part)}});
}

void EventWriter::summary_delta(std::uint64_t index, std::string_view item_id, std::uint64_t summary_index,
                                std::string_view text) {
  const std::uint64_t content_index = 0;
  // Reasoning summary deltas carry both indices and no logprobs.
  delta("response.reasoning_summary_text.delta", index, item_id, &content_index, &summary_index, false, text);
}

void EventWriter::summary_text_done(std::uint64_t index, std::string_view item_id, std::uint64_t summary_index,
                                    std::string_view text) {
  emit("response.reasoning_summary_text.done",
       {{"item_id", item_id}, {"output_index", index}, {"summary_index", summary_index}, {"text", text}});
}

void EventWriter::summary_part_done(std::uint64_t index, std::string_view item_id, std::uint64_t summary_index,
                                    json::Value part) {
  emit("response.reasoning_summary_part.done",
       {{"item_id", item_id}, {"output_index", index}, {"summary_index", summary_index}, {"part", std::move(part)}});
}

void EventWriter::arguments_delta(std::uint64_t index, std::string_view item_id, std::string_view text) {
  delta("response.function_call_arguments.delta", index, item_id, nullptr, nullptr, false, text);
}

void EventWriter::arguments_done(std::uint64_t index, std::string_view item_id, std::string_view name,
                                 std::string_view arguments) {
  emit("response.function_call_arguments.done",
       {{"item_id", item_id}, {"output_index", index}, {"name", name}, {"arguments", arguments}});
}

void EventWriter::reasoning_added(std::uint64_t index, std::string_view id) {
  item_added(index, {{"type", "reasoning"}, {"id", id}, {"status", "in_progress"}, {"summary", json::Value::array()}});
  // Only summary part 0 is opened here, and reasoning_done() closes that same part 0, so a
  // streamed reasoning item has exactly one summary part.
  summary_part_added(index, id, 0, summary_text_part(""));
}

void EventWriter::reasoning_delta(std::uint64_t index, std::string_view id, std::string_view text) {
  summary_delta(index, id, 0, text);
}

json::Value EventWriter::reasoning_done(std::uint64_t index, std::string_view id, std::string_view text) {
  // The order is text done, part done, item done. The returned item is the one the done event
  // carried, with the text in both content and summary.
  summary_text_done(index, id, 0, text);
  summary_part_done(index, id, 0, summary_text_part(text));
  json::Value item = reasoning_item_json(id, text);
  item_done(index, item);
  return item;
}

void EventWriter::message_added(std::uint64_t index, std::string_view id) {
  item_added(index, {{"type", "message"},
                     {"id", id},
                     {"role", "assistant"},
                     {"status", "in_progress"},
                     {"content", json::Value::array()}});
  // The message has one text part at content_index 0, which text_delta() defaults to and
  // message_done() closes.
  content_part_added(index, id, 0, output_text_part(""));
}

void EventWriter::text_delta(std::uint64_t index, std::string_view id, std::string_view text,
                             std::uint64_t content_index) {
  delta("response.output_text.delta", index, id, &content_index, nullptr, true, text);
}

json::Value EventWriter::message_done(std::uint64_t index, std::string_view id, std::string_view text) {
  output_text_done(index, id, 0, text);
  content_part_done(index, id, 0, output_text_part(text));
  json::Value item = message_item_json(id, text);
  item_done(index, item);
  return item;
}

json::Value EventWriter::tool_call(std::uint64_t index, const ResponsesOutputItem& item) {
  // The item is announced with status "in_progress" and, when it has arguments, with empty
  // arguments.
  item_added(index, response_tool_call_json(item, true));
  // Only a function_call with non-empty arguments gets its arguments as one delta and a done
  // event; other items are just added and completed.
  if (item.type == "function_call" && item.arguments && !item.arguments->empty()) {
    // A missing id or name becomes an empty string in the events.
    const std::string& id = item.id ? *item.id : std::string();
    arguments_delta(index, id, *item.arguments);
    arguments_done(index, id, item.name ? std::string_view(*item.name) : std::string_view(), *item.arguments);
  }
  // The completed form is built again from the item, unchanged, for both the done event and the
  // return value.
  json::Value completed = response_tool_call_json(item, false);
  item_done(index, completed);
  return completed;
}

void EventWriter::finished_item(std::uint64_t index, const json::Value& item) {
  // A missing type or id reads as "". An item without a type matches no branch below and gets only
  // its added and done events.
  const std::string type = json::string_member_or(item, "type", "");
  const std::string item_id = json::string_member_or(item, "id", "");
  item_added(index, announced_form(item, type));

  const json::Value* content = json::member(&item, "content");
  const json::Value::array_t* parts =
      content != nullptr && content->is_array() ? &content->get_ref<const json::Value::array_t&>() : nullptr;
  if (type == "message" && parts != nullptr) {
    // Each part's position becomes its content_index. Parts that are not output_text are opened
    // and closed as given, with no text events.
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const json::Value& part = (*parts)[i];
      const bool is_text = json::string_member_or(part, "type", "") == "output_text";
      json::Value opened = part;
      // The opened part is shown with empty text, and the full text arrives through the delta.
      if (is_text && opened.is_object()) opened["text"] = "";
      content_part_added(index, item_id, i, std::move(opened));
      if (is_text) {
        const std::string* text = part_text(part);
        if (text != nullptr) text_delta(index, item_id, *text, i);
        // The done event is sent even for an empty or missing text, with "".
        output_text_done(index, item_id, i, text != nullptr ? std::string_view(*text) : std::string_view());
      }
      content_part_done(index, item_id, i, part);
    }
  } else if (type == "reasoning" && parts != nullptr) {
    // Only parts that pass the check below raise summary_index, so skipped parts leave no gaps.
    // For example, content [reasoning_text "a", another part, reasoning_text "b"] gives summary
    // indices 0 and 1.
    std::uint64_t summary_index = 0;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const json::Value& part = (*parts)[i];
      const std::string* text = part_text(part);
      const std::string part_type = json::string_member_or(part, "type", "");
      // The replay reads the item's content parts, not its "summary", so a reasoning item without
      // content gets no summary events.
      if (text == nullptr || (part_type != "summary_text" && part_type != "reasoning_text")) continue;
      summary_part_added(index, item_id, summary_index, summary_text_part(""));
      summary_delta(index, item_id, summary_index, *text);
      summary_text_done(index, item_id, summary_index, *text);
      summary_part_done(index, item_id, summary_index, summary_text_part(*text));
      ++summary_index;
    }
  } else if (type == "function_call") {
    const std::string arguments = json::string_member_or(item, "arguments", "");
    // Empty or missing arguments send neither a delta nor a done event.
    if (!arguments.empty()) {
      arguments_delta(index, item_id, arguments);
      arguments_done(index, item_id, json::string_member_or(item, "name", ""), arguments);
    }
  }
  // The finished item is closed exactly as given, so it matches the stored or final output.
  item_done(index, item);
}

}  // namespace morlith
