#include <gtest/gtest.h>

#include "app/app_state.hpp"

namespace morlith {
namespace {

TEST(AppState, UptimeCountsWholeSecondsOnly) {
  AppState s;
  s.started_at = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  struct Case {
    std::chrono::milliseconds after;
    std::uint64_t want;
  };
  const Case cases[] = {{std::chrono::milliseconds(61900), 61},
                        {std::chrono::milliseconds(999), 0},
                        {std::chrono::milliseconds(-5000), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(s.uptime_secs(s.started_at + c.after), c.want);
  }
}

}  // namespace
}  // namespace morlith
