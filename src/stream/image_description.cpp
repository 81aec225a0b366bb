/*
 * Builds the whole event sequence of an image-description answer in one call, numbered by an
 * EventWriter that shares a local counter starting at 0. The last output item is streamed as a
 * message with its text, and every earlier item is sent as a finished item.
 */
#include "stream/image_description.hpp"

#include <string>

#include "json/access.hpp"
#include "stream/events.hpp"

namespace morlith {

std::vector<SseEvent> image_description_events(std::string_view in_progress, const std::vector<json::Value>& output,
                                               std::string_view status, std::string_view final_text) {
  std::uint32_t sequence = 0;
  std::vector<SseEvent> events;
  // Room for created, in progress and the final event plus six per item; with two items that is
  // 15.
  events.reserve(3 + 6 * output.size());
  EventWriter w(sequence, events);
  w.created(in_progress);
  w.in_progress(in_progress);
  if (!output.empty()) {
    // Safe because output is not empty here. With three items, indexes 0 and 1 go out as finished
    // items and index 2 is the description.
    const std::size_t last = output.size() - 1;
    for (std::size_t index = 0; index < last; ++index) w.finished_item(index, output[index]);
    // The description: its one delta even when it is empty.
    const std::string id = json::string_member_or(output[last], "id", "");
    const json::Value* parts = json::member(output[last], "content");
    // The description's text is the "text" of the first content part. A missing, non-array or
    // empty "content" gives an empty text.
    const std::string text = parts != nullptr && parts->is_array() && !parts->empty()
                                 ? json::string_member_or(parts->front(), "text", "")
                                 : std::string();
    w.message_added(last, id);
    w.text_delta(last, id, text);
    w.message_done(last, id, text);
  }
  w.finished(status, final_text);
  return events;
}

}  // namespace morlith
