#include "responses/ending.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "session/session_store.hpp"

namespace morlith::responses {
namespace {

// A stored response is settled only while nothing has finished it: a
// finished, failed or cancelled one keeps its outcome, a deleted one stays
// away. The settled object keeps what it stored besides its end.
TEST(Ending, SettlesOnlyAResponseStillQueuedOrInProgress) {
  const Ending endings[] = {Ending::failed(server_error("the background run failed")), Ending::incomplete(),
                            Ending::cancelled()};
  const std::string_view statuses[] = {"queued", "in_progress", "completed", "incomplete", "failed", "cancelled"};
  for (const Ending& ending : endings) {
    for (std::string_view status : statuses) {
      SCOPED_TRACE(ending.status() + " over " + std::string(status));
      SessionStore sessions;
      const json::Value before = {{"id", "resp_1"}, {"status", status}, {"output", json::Value::array({"x"})},
                                  {"error", nullptr}, {"completed_at", nullptr}, {"incomplete_details", nullptr},
                                  {"temperature", 0.5}};
      sessions.save_response("resp_1", before);
      const bool open = status == "queued" || status == "in_progress";
      EXPECT_EQ(settle_stored(sessions, "resp_1", ending), open);
      json::Value want = before;
      if (open) {
        want["status"] = ending.status();
        if (ending.error()) want["error"] = {{"code", ending.error()->code}, {"message", ending.error()->message}};
      }
      EXPECT_EQ(json::to_string(*sessions.get_response("resp_1")), json::to_string(want));
    }
  }
  SessionStore empty;
  EXPECT_FALSE(settle_stored(empty, "resp_gone", Ending::cancelled()));
  EXPECT_FALSE(empty.get_response("resp_gone").has_value());
}

}  // namespace
}  // namespace morlith::responses
