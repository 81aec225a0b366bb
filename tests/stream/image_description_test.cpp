#include "stream/image_description.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

TEST(ImageDescriptionEvents, NineNumberedEventsInOrder) {
  auto events = image_description_events("resp_1", "vlm-1", "msg_1", "a cat", json::Value{{"id", "resp_1"}});
  const std::string want[] = {
      R"({"response":{"id":"resp_1","model":"vlm-1","status":"in_progress"},"sequence_number":1,"type":"response.created"})",
      R"({"response":{"id":"resp_1","status":"in_progress"},"sequence_number":2,"type":"response.in_progress"})",
      R"({"item":{"content":[],"id":"msg_1","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"sequence_number":3,"type":"response.output_item.added"})",
      R"({"content_index":0,"item_id":"msg_1","output_index":0,"part":{"annotations":[],"logprobs":[],"text":"","type":"output_text"},"sequence_number":4,"type":"response.content_part.added"})",
      R"({"content_index":0,"delta":"a cat","item_id":"msg_1","output_index":0,"sequence_number":5,"type":"response.output_text.delta"})",
      R"({"content_index":0,"item_id":"msg_1","logprobs":[],"output_index":0,"sequence_number":6,"text":"a cat","type":"response.output_text.done"})",
      R"({"content_index":0,"item_id":"msg_1","output_index":0,"part":{"annotations":[],"logprobs":[],"text":"a cat","type":"output_text"},"sequence_number":7,"type":"response.content_part.done"})",
      R"({"item":{"content":[{"annotations":[],"logprobs":[],"text":"a cat","type":"output_text"}],"id":"msg_1","role":"assistant","status":"completed","type":"message"},"output_index":0,"sequence_number":8,"type":"response.output_item.done"})",
      R"({"response":{"id":"resp_1"},"sequence_number":9,"type":"response.completed"})",
  };
  ASSERT_EQ(events.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].data, want[i]);
    EXPECT_EQ(events[i].event, json::parse(want[i])->at("type").get<std::string>());
  }
  EXPECT_EQ(events[0].to_wire(), "event: response.created\ndata: " + want[0] + "\n\n");

  // A second answer starts again at 1, and an empty text still gives nine events.
  auto again = image_description_events("resp_2", "m", "msg_2", "", json::Value::object());
  ASSERT_EQ(again.size(), 9u);
  EXPECT_NE(again[0].data.find(R"("sequence_number":1)"), std::string::npos);
  EXPECT_NE(again[4].data.find(R"("delta":"")"), std::string::npos);
}

TEST(SseState, ExtraKeysOfAnAddedItemWin) {
  SseState s;
  auto e = s.output_item_added(2, "id1", "message", json::Value{{"status", "queued"}, {"role", "assistant"}});
  EXPECT_EQ(e.data,
            R"({"item":{"id":"id1","role":"assistant","status":"queued","type":"message"},"output_index":2,"sequence_number":1,"type":"response.output_item.added"})");
  auto plain = s.output_item_added(0, "id2", "message", json::Value("ignored"));
  EXPECT_EQ(plain.data,
            R"({"item":{"id":"id2","status":"in_progress","type":"message"},"output_index":0,"sequence_number":2,"type":"response.output_item.added"})");
}

}  // namespace
}  // namespace morlith
