// File: stream/image_description.hpp
//
// The events of a streamed image-description answer, whose whole text is
// known before the first event goes out: image_description_events() builds
// them all at once with the stream's event writer (stream/events.hpp),
// numbered from 1.
//
// Example:
//   auto events = image_description_events(in_progress_text, "msg_1", "a cat", output, "completed", final_text);
//   // created, in progress, the message item's eight events ..., completed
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
// `output` in their places: the message `message_id` with its text part
// opened, the whole text as one delta, text and part done, item done;
// any other item (a local search's results ahead of it) as a finished
// item; last the final response (`final_text`) in the event its `status`
// names (EventWriter::finished()). Without the message in that output, it
// follows the output's items (index 0 when there is none).
[[nodiscard]] std::vector<SseEvent> image_description_events(std::string_view in_progress, std::string_view message_id,
                                                             std::string_view text,
                                                             const std::vector<json::Value>& output,
                                                             std::string_view status, std::string_view final_text);

}  // namespace morlith
