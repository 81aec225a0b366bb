/*
 * Tests image_description_events, which turns a finished answer into a complete, freshly numbered
 * event stream. It takes the started response text, the output items, a status and the final
 * response text. The stream opens with created and in_progress carrying the started text. A
 * message item is replayed through the same six events EventWriter uses, another item only as
 * added and done, and one closing event named by the status carries the final text. The item
 * announcement and closing events are compared byte for byte.
 */
#include "stream/image_description.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "stream/events.hpp"
#include "support/response_members.hpp"
#include "support/stream_lifecycle.hpp"

namespace morlith {
namespace {

using testing_support::response_fixture;

TEST(ImageDescriptionEvents, NineNumberedEventsInOrder) {
  const std::string started = json::to_string(response_fixture("resp_1", "in_progress"));
  const std::string done = json::to_string(
      response_fixture("resp_1", "completed", json::Value::array({message_item_json("msg_1", "a cat")})));
  // The status "completed" makes the closing event response.completed.
  auto events = image_description_events(started, {message_item_json("msg_1", "a cat")}, "completed", done);
  const std::string want[] = {
      R"({"response":)" + started + R"(,"sequence_number":1,"type":"response.created"})",
      R"({"response":)" + started + R"(,"sequence_number":2,"type":"response.in_progress"})",
      R"({"item":{"content":[],"id":"msg_1","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"sequence_number":3,"type":"response.output_item.added"})",
      R"({"content_index":0,"item_id":"msg_1","output_index":0,"part":{"annotations":[],"logprobs":[],"text":"","type":"output_text"},"sequence_number":4,"type":"response.content_part.added"})",
      R"({"content_index":0,"delta":"a cat","item_id":"msg_1","logprobs":[],"output_index":0,"sequence_number":5,"type":"response.output_text.delta"})",
      R"({"content_index":0,"item_id":"msg_1","logprobs":[],"output_index":0,"sequence_number":6,"text":"a cat","type":"response.output_text.done"})",
      R"({"content_index":0,"item_id":"msg_1","output_index":0,"part":{"annotations":[],"logprobs":[],"text":"a cat","type":"output_text"},"sequence_number":7,"type":"response.content_part.done"})",
      R"({"item":{"content":[{"annotations":[],"logprobs":[],"text":"a cat","type":"output_text"}],"id":"msg_1","role":"assistant","status":"completed","type":"message"},"output_index":0,"sequence_number":8,"type":"response.output_item.done"})",
      R"({"response":)" + done + R"(,"sequence_number":9,"type":"response.completed"})",
  };
  // Nine events: created, in_progress, six for the one message, and completed.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].data, want[i]);
    // Each event's name equals the type member inside its own data.
    EXPECT_EQ(events[i].event, json::parse(want[i])->at("type").get<std::string>());
  }
  EXPECT_EQ(events[0].to_wire(), "event: response.created\ndata: " + want[0] + "\n\n");

  // A second answer starts again at 1, and an empty text still gives nine events.
  auto again = image_description_events("{}", {message_item_json("msg_2", "")}, "completed", "{}");
  ASSERT_EQ(again.size(), 9u);
  EXPECT_NE(again[0].data.find(R"("sequence_number":1)"), std::string::npos);
  // Index 4 is the text delta, sent even when the text is empty.
  EXPECT_NE(again[4].data.find(R"("delta":"")"), std::string::npos);
}

TEST(ImageDescriptionEvents, ItemsOfTheFinalOutputKeepTheirPlaces) {
  const json::Value search = {{"type", "file_search_call"}, {"id", "fs_1"}, {"status", "completed"}};
  const json::Value message = message_item_json("msg_1", "a cat");
  const std::string started = json::to_string(response_fixture("resp_1", "in_progress"));
  const std::string done =
      json::to_string(response_fixture("resp_1", "completed", json::Value::array({search, message})));
  auto events = image_description_events(started, {search, message}, "completed", done);
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  // Eleven events: the two opening ones, added and done for the search call, six for the message,
  // and the closing one.
  ASSERT_EQ(events.size(), 11u);
  // The announcement reports the item as in_progress even though the given item is completed.
  EXPECT_EQ(events[2].data, R"({"item":{"id":"fs_1","status":"in_progress","type":"file_search_call"},"output_index":0,"sequence_number":3,"type":"response.output_item.added"})");
  // The done event carries the item exactly as given, at its place (output index 1), numbered 10.
  EXPECT_EQ(events[9].data, R"({"item":)" + json::to_string(message) +
                                R"(,"output_index":1,"sequence_number":10,"type":"response.output_item.done"})");
}

}  // namespace
}  // namespace morlith
