#include "stream/image_description.hpp"

#include "json/access.hpp"
#include "stream/events.hpp"

namespace morlith {

std::vector<SseEvent> image_description_events(std::string_view in_progress, std::string_view message_id,
                                               std::string_view text, const std::vector<json::Value>& output,
                                               std::string_view status, std::string_view final_text) {
  std::uint32_t sequence = 0;
  std::vector<SseEvent> events;
  events.reserve(9);
  EventWriter w(sequence, events);
  w.created(in_progress);
  w.in_progress(in_progress);
  auto message = [&](std::uint64_t index) {
    w.message_added(index, message_id);
    w.text_delta(index, message_id, text);
    w.message_done(index, message_id, text);
  };
  bool message_sent = false;
  std::uint64_t index = 0;
  for (const json::Value& item : output) {
    if (json::string_member_or(item, "id", "") == message_id) {
      message(index);
      message_sent = true;
    } else {
      w.finished_item(index, item);
    }
    ++index;
  }
  if (!message_sent) message(index);
  w.finished(status, final_text);
  return events;
}

}  // namespace morlith
