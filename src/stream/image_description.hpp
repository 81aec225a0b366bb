// File: stream/image_description.hpp
//
// SseState: the numbered events of a streamed image-description answer,
// whose whole text is known before the first event goes out. Each builder
// advances the counter and stamps the event with the new value, so the
// first event carries sequence number 1.
//
// Example:
//   SseState s;
//   s.response_created("resp_1", "m");      // sequence_number 1
//   s.response_in_progress("resp_1");        // sequence_number 2
//
// image_description_events() builds the fixed nine-event sequence of one
// answer. Not thread-safe: one state per answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "stream/event.hpp"

namespace morlith {

class SseState {
 public:
  SseEvent response_created(std::string_view response_id, std::string_view model);
  SseEvent response_in_progress(std::string_view response_id);
  // The item is {"type", "id", "status": "in_progress"} plus every key of
  // `extra` when it is an object (its keys win).
  SseEvent output_item_added(std::uint64_t output_index, std::string_view item_id, std::string_view item_type,
                             json::Value extra);
  SseEvent content_part_added(std::string_view item_id, std::uint64_t output_index, std::uint64_t content_index,
                              json::Value part);
  SseEvent output_text_delta(std::string_view item_id, std::uint64_t output_index, std::uint64_t content_index,
                             std::string_view delta);
  SseEvent output_text_done(std::string_view item_id, std::uint64_t output_index, std::uint64_t content_index,
                            std::string_view text);
  SseEvent content_part_done(std::string_view item_id, std::uint64_t output_index, std::uint64_t content_index,
                             json::Value part);
  SseEvent output_item_done(std::uint64_t output_index, json::Value item);
  SseEvent response_completed(json::Value response);

  [[nodiscard]] std::uint32_t sequence() const noexcept { return sequence_; }

 private:
  SseEvent stamp(std::string_view name, json::Value payload);

  std::uint32_t sequence_ = 0;
};

// image_description_events()
//
// The nine events of one streamed image-description answer, numbered 1 to
// 9: created, in progress, message item added, text part added, the whole
// text as one delta, text done, part done, item done, completed with
// `final_response`.
[[nodiscard]] std::vector<SseEvent> image_description_events(std::string_view response_id, std::string_view model,
                                                             std::string_view message_id, std::string_view text,
                                                             json::Value final_response);

}  // namespace morlith
