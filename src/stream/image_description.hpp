// File: stream/image_description.hpp
//
// The events of a streamed image-description answer, whose whole text is
// known before the first event goes out: image_description_events() builds
// them all at once with the stream's event writer (stream/events.hpp),
// numbered from 1.
//
// Example:
//   auto events = image_description_events(in_progress_text, final_output, "completed", final_text);
//   // created, in progress, the message item's six events ..., completed
//
// Pure function.
#pragma once

#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "stream/event.hpp"

namespace morlith {

// image_description_events()
//
// The events of one streamed image-description answer, numbered from 1:
// created and in progress, both with the response in progress (its
// compact JSON text `in_progress`), then the items of the final response's
// `output` in their places: the last one is the description's message
// (message_item_json()), sent with its text part opened, the whole text as
// one delta (also when empty), text and part done, item done; any item
// ahead of it (a local search's results) as a finished item
// (EventWriter::finished_item()); last the final response (`final_text`)
// in the event its `status` names (EventWriter::finished()).
[[nodiscard]] std::vector<SseEvent> image_description_events(std::string_view in_progress,
                                                             const std::vector<json::Value>& output,
                                                             std::string_view status, std::string_view final_text);

}  // namespace morlith
