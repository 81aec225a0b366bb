/*
 * Checks TokenTracker's anomaly rules (prompt explosion, zero completion, per-model prompt spike
 * and windowed burn rate) with table-driven cases. Each Case records some earlier calls on a fake
 * clock and then one checked call. The names that call returns, and the WARN lines it adds to the
 * captured log, are compared with the expected ones. Further tests cover the switch-off setting,
 * history pruning, concurrent recording, and logging while the history is not locked.
 */
#include "token_anomaly/token_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "log/setup.hpp"
#include "support/log_capture.hpp"

namespace morlith {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Names = std::vector<std::string_view>;
using Lines = std::vector<std::string>;

// This is used as a burn rate to keep that rule quiet, and as a total to drive the summed total
// and the rate to their cap.
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// These defaults are what run() passes when a case gives `{}`; designated initializers such as
// `{.burn_rate = 0}` override single fields.
struct Settings {
  uint32_t prompt_max = 200000;
  double spike_ratio = 5.0;
  uint64_t burn_window = 120;
  uint32_t burn_rate = 500000;
};

struct Call {
  TokenTracker::Clock::duration at;  // since the fake clock's start
  std::string model;
  uint32_t prompt;
  uint32_t completion;
  uint32_t total;
};

struct Case {
  const char* name;
  Settings settings;
  std::vector<Call> earlier;  // recorded first, results not checked
  Call call;
  Names want;
  Lines want_log;  // the WARN lines of `call` only
};

// A fake monotonic clock starting 1000 s after its origin.
struct FakeClock {
  // The time point is shared, so the function returned by now() keeps seeing later set() calls
  // after the tracker has taken its own copy of that function.
  std::shared_ptr<TokenTracker::Clock::time_point> at =
      std::make_shared<TokenTracker::Clock::time_point>();
  TokenTracker::Now now() const {
    return [at = at] { return *at; };
  }
  // Each Call's `at` is an offset from a base 1000 s after the clock's epoch, so seconds(0) is
  // that base.
  void set(TokenTracker::Clock::duration d) { *at = TokenTracker::Clock::time_point(seconds(1000) + d); }
};

ChatUsage usage(uint32_t prompt, uint32_t completion, uint32_t total) {
  ChatUsage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = total;
  return u;
}

// Every call uses the response id "resp_x", which each expected log line names.
Names record(TokenTracker& tracker, FakeClock& clock, const Call& c) {
  clock.set(c.at);
  return tracker.record(usage(c.prompt, c.completion, c.total), c.model, "resp_x");
}

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  FakeClock clock;
  TokenTracker tracker(32, c.settings.prompt_max, c.settings.spike_ratio, c.settings.burn_window,
                       c.settings.burn_rate, clock.now());
  testing_support::LogCapture logs;
  for (const Call& e : c.earlier) (void)record(tracker, clock, e);
  // Lines logged by the earlier calls are counted here and skipped, so only the checked call's
  // WARN lines are compared.
  const size_t before = logs.lines().size();
  EXPECT_EQ(record(tracker, clock, c.call), c.want);
  const Lines all = logs.lines();
  EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.want_log);
}

TEST(TokenTracker, SingleCallRules) {
  // Every boundary is strict. A prompt of exactly 200000 or a total of exactly 500000 stays quiet,
  // and one more fires. A lone entry's rate is its own total (600000 > 500000). A zero completion
  // fires only with a nonzero prompt. With burn_rate 0, a rate of 1 fires and a rate of 0 does
  // not.
  const Case cases[] = {
      {"prompt equal to the maximum is fine", {}, {}, {seconds(0), "m", 200000, 10, 200010}, {}, {}},
      {"one above the maximum explodes", {.burn_rate = kU32Max}, {},
       {seconds(0), "m", 200001, 10, 200011}, {kPromptExplosion},
       {"WARN morlith::token_anomaly: [token_anomaly] prompt_explosion: prompt_tokens=200001 exceeds max=200000 "
        "model=m response_id=resp_x"}},
      {"an all-zero usage is not a zero completion", {}, {}, {seconds(0), "m", 0, 0, 0}, {}, {}},
      {"no completion tokens", {}, {}, {seconds(0), "m", 12, 0, 12}, {kZeroCompletion},
       {"WARN morlith::token_anomaly: [token_anomaly] zero_completion: prompt=12 completion=0 model=m "
        "response_id=resp_x"}},
      {"the first answer's total is its rate, not scaled to a minute", {}, {},
       {seconds(0), "m", 1000, 599000, 600000}, {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~600000/min total=600000 window=120s model=m "
        "response_id=resp_x"}},
      {"a total equal to the burn rate is fine", {}, {}, {seconds(0), "m", 1000, 499000, 500000},
       {}, {}},
      {"burn rate 0 fires from a rate of 1", {.burn_rate = 0}, {}, {seconds(0), "m", 0, 1, 1},
       {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~1/min total=1 window=120s model=m "
        "response_id=resp_x"}},
      {"burn rate 0 stays quiet at a rate of 0", {.burn_rate = 0}, {}, {seconds(0), "m", 0, 0, 0},
       {}, {}},
  };
  for (const Case& c : cases) run(c);
}

TEST(TokenTracker, PromptSpikeRule) {
  // A spike needs earlier entries for the same model, byte for byte. It also needs a prompt above
  // 10000, a nonzero average, and a ratio above spike_ratio. Worked numbers: 10001/1000 is 10.0x,
  // which fires. Earlier 1000 and 2001 average 1500.5, logged as 1500, and 12000/1500.5 ≈ 8.0x.
  // 20000/4000 is exactly 5, so it stays quiet. A NaN ratio never fires. An entry 500 s old still
  // counts toward the average.
  const Case cases[] = {
      {"first call for a model never spikes", {}, {{seconds(0), "other", 100, 1, 101}},
       {seconds(1), "m", 100000, 1, 100001}, {}, {}},
      {"ten times the same model's average", {}, {{seconds(0), "m", 1000, 1, 1001},
                                                  {seconds(1), "other", 100000, 1, 100001}},
       {seconds(2), "m", 10001, 1, 10002}, {kPromptSpike},
       {"WARN morlith::token_anomaly: [token_anomaly] prompt_spike: prompt_tokens=10001 vs_avg=1000 ratio=10.0x "
        "model=m response_id=resp_x"}},
      {"average and ratio are rounded for the log", {},
       {{seconds(0), "m", 1000, 1, 1001}, {seconds(1), "m", 2001, 1, 2002}},
       {seconds(2), "m", 12000, 1, 12001}, {kPromptSpike},
       {"WARN morlith::token_anomaly: [token_anomaly] prompt_spike: prompt_tokens=12000 vs_avg=1500 ratio=8.0x "
        "model=m response_id=resp_x"}},
      {"exactly 10000 tokens never spikes", {.spike_ratio = 0}, {{seconds(0), "m", 1, 1, 2}},
       {seconds(1), "m", 10000, 1, 10001}, {}, {}},
      {"ratio equal to the spike ratio is fine", {}, {{seconds(0), "m", 4000, 1, 4001}},
       {seconds(1), "m", 20000, 1, 20001}, {}, {}},
      {"model names compare byte for byte", {}, {{seconds(0), "M", 1000, 1, 1001}},
       {seconds(1), "m", 20000, 1, 20001}, {}, {}},
      {"spike ratio 0 fires above 10000", {.spike_ratio = 0}, {{seconds(0), "m", 20000, 1, 20001}},
       {seconds(1), "m", 10001, 1, 10002}, {kPromptSpike},
       {"WARN morlith::token_anomaly: [token_anomaly] prompt_spike: prompt_tokens=10001 vs_avg=20000 ratio=0.5x "
        "model=m response_id=resp_x"}},
      {"an average of 0 is skipped", {.spike_ratio = 0}, {{seconds(0), "m", 0, 1, 1}},
       {seconds(1), "m", 10001, 1, 10002}, {}, {}},
      {"a NaN spike ratio never fires", {.spike_ratio = std::nan("")},
       {{seconds(0), "m", 1, 1, 2}}, {seconds(1), "m", 100000, 1, 100001}, {}, {}},
      {"entries older than the window still count for the spike, then go",
       {}, {{seconds(0), "m", 1000, 1, 1001}}, {seconds(500), "m", 20000, 1, 20001},
       {kPromptSpike},
       {"WARN morlith::token_anomaly: [token_anomaly] prompt_spike: prompt_tokens=20000 vs_avg=1000 ratio=20.0x "
        "model=m response_id=resp_x"}},
  };
  // Each case is copied so its burn rate can be overridden. The rate is capped at 2^32 - 1 and has
  // to exceed the burn rate to fire, so kU32Max keeps that rule silent.
  for (Case c : cases) {
    c.settings.burn_rate = kU32Max;  // keep the burn-rate rule out of these cases
    run(c);
  }
}

TEST(TokenTracker, BurnRateWindow) {
  // The expected rate is the window's total times 60, divided by the whole seconds since the
  // oldest kept entry, with 0 s treated as 1; a lone entry gives its own total. Worked numbers:
  // 600000 over 30 s gives 1200000. Over 999 ms the time rounds to 0 s, so 600000×60 gives
  // 36000000. 1999 ms becomes 1 s, giving 12000. Two entries 120 s apart give 600000×60/120 =
  // 300000. 4294967294 over 50 years gives about 163.
  const Case cases[] = {
      {"two answers 30 s apart", {}, {{seconds(0), "m", 1000, 299000, 300000}},
       {seconds(30), "m", 1000, 299000, 300000}, {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~1200000/min total=600000 window=120s model=m "
        "response_id=resp_x"}},
      {"two answers less than a second apart", {}, {{seconds(0), "m", 1000, 299000, 300000}},
       {milliseconds(999), "m", 1000, 299000, 300000}, {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~36000000/min total=600000 window=120s "
        "model=m response_id=resp_x"}},
      {"an entry exactly one window old stays", {.burn_rate = 0},
       {{seconds(0), "a", 1, 1, 300000}}, {seconds(120), "b", 1, 1, 300000}, {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~300000/min total=600000 window=120s model=b "
        "response_id=resp_x"}},
      {"an older entry is dropped", {.burn_rate = 0},
       {{seconds(0), "a", 1, 1, 300000}}, {seconds(120) + milliseconds(1), "b", 1, 1, 300000},
       {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~300000/min total=300000 window=120s model=b "
        "response_id=resp_x"}},
      {"elapsed seconds drop their fraction", {.burn_rate = 0},
       {{seconds(0), "a", 1, 1, 100}}, {milliseconds(1999), "b", 1, 1, 100}, {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~12000/min total=200 window=120s model=b "
        "response_id=resp_x"}},
      {"the total is held at 2^32 - 1 instead of wrapping", {.burn_rate = 0},
       {{seconds(0), "a", 1, 1, kU32Max}}, {seconds(60), "b", 1, 1, kU32Max}, {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~4294967295/min total=4294967295 window=120s "
        "model=b response_id=resp_x"}},
      {"the rate is held at 2^32 - 1", {.burn_rate = 0},
       {{seconds(0), "a", 1, 1, 100000000}}, {seconds(0), "b", 1, 1, 1}, {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~4294967295/min total=100000001 window=120s "
        "model=b response_id=resp_x"}},
      {"a window beyond the clock's range keeps everything",
       {.burn_window = std::numeric_limits<uint64_t>::max(), .burn_rate = 0},
       {{seconds(0), "a", 1, 1, kU32Max / 2}},
       {std::chrono::hours(24 * 365 * 50), "b", 1, 1, kU32Max / 2}, {kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~163/min total=4294967294 "
        "window=18446744073709551615s model=b response_id=resp_x"}},
  };
  for (const Case& c : cases) run(c);
}

TEST(TokenTracker, NamesComeInRuleOrderAndExplosionHidesSpike) {
  // The names come in rule order. When the prompt explodes, the spike name is left out but its log
  // line is still written. The rate works out as (1001+600000)×60 over 1 s = 36060060.
  const Case cases[] = {
      {"explosion, zero completion, burn; the spike line is still written", {},
       {{seconds(0), "m", 1000, 1, 1001}}, {seconds(1), "m", 300000, 0, 600000},
       {kPromptExplosion, kZeroCompletion, kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] prompt_explosion: prompt_tokens=300000 exceeds max=200000 "
        "model=m response_id=resp_x",
        "WARN morlith::token_anomaly: [token_anomaly] zero_completion: prompt=300000 completion=0 model=m "
        "response_id=resp_x",
        "WARN morlith::token_anomaly: [token_anomaly] prompt_spike: prompt_tokens=300000 vs_avg=1000 ratio=300.0x "
        "model=m response_id=resp_x",
        "WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~36060060/min total=601001 window=120s model=m "
        "response_id=resp_x"}},
      {"zero completion, spike, burn", {}, {{seconds(0), "m", 1000, 1, 1001}},
       {seconds(1), "m", 100000, 0, 100000}, {kZeroCompletion, kPromptSpike, kHighBurnRate},
       {"WARN morlith::token_anomaly: [token_anomaly] zero_completion: prompt=100000 completion=0 model=m "
        "response_id=resp_x",
        "WARN morlith::token_anomaly: [token_anomaly] prompt_spike: prompt_tokens=100000 vs_avg=1000 ratio=100.0x "
        "model=m response_id=resp_x",
        "WARN morlith::token_anomaly: [token_anomaly] high_burn_rate: ~6060060/min total=101001 window=120s model=m "
        "response_id=resp_x"}},
  };
  for (const Case& c : cases) run(c);
}

// A prompt maximum of 0 turns off every rule and every log line, and nothing is kept in the
// history.
TEST(TokenTracker, PromptMaxZeroSwitchesEverythingOff) {
  FakeClock clock;
  TokenTracker tracker(32, 0, 0.0, 120, 0, clock.now());
  testing_support::LogCapture logs;
  for (const Call& c : {Call{seconds(0), "m", 999999, 0, 999999},
                        Call{seconds(1), "m", 999999, 0, 999999}}) {
    EXPECT_EQ(record(tracker, clock, c), Names{});
  }
  EXPECT_EQ(logs.text(), "");
  EXPECT_EQ(tracker.history_size(), 0u);
}

TEST(TokenTracker, HistoryKeepsTheWindowAndTheLatestEntry) {
  FakeClock clock;
  TokenTracker tracker(2, 200000, 5.0, 120, kU32Max, clock.now());
  testing_support::LogCapture logs;
  for (int i = 0; i < 5; ++i) (void)record(tracker, clock, Call{seconds(i), "m", 1, 1, 2});
  EXPECT_EQ(tracker.history_size(), 5u);  // grows past the reserved room
  // After a pause the old entries stay until the next call prunes them.
  clock.set(seconds(1000));
  EXPECT_EQ(tracker.history_size(), 5u);
  (void)record(tracker, clock, Call{seconds(1000), "m", 1, 1, 2});
  // The five entries at 0–4 s are all more than 120 s older than the new call at 1000 s, so this
  // call prunes them and only its own entry remains.
  EXPECT_EQ(tracker.history_size(), 1u);
}

TEST(TokenTracker, ConcurrentRecordsAllLand) {
  // A one-hour window keeps all 2000 entries. The checks below need every call to land, and a
  // prompt of 10 with completion 1 keeps every rule quiet.
  TokenTracker tracker(32, 200000, 5.0, 3600, kU32Max);  // the real clock; nothing is timed
  testing_support::LogCapture logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tracker, t] {
      for (int i = 0; i < 500; ++i) {
        (void)tracker.record(usage(10, 1, 11), "m" + std::to_string(t), "r");
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 500 calls each; a lost update would show up as a smaller count.
  EXPECT_EQ(tracker.history_size(), 2000u);
  EXPECT_EQ(logs.text(), "");
}

// A log output whose first line waits until the test lets it go, as a
// paused terminal would; later lines pass.
class StallingSink final : public spdlog::sinks::sink {
 public:
  // Only the first message blocks, waiting until release(); any later message returns at once, so
  // only the first recording thread is held.
  void log(const spdlog::details::log_msg&) override {
    std::unique_lock lock(mutex_);
    if (entered_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // The 10 s bound makes a tracker that never logs fail the test instead of hanging it.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// A finding waiting for the log output does not hold up the other answers:
// the lines are logged after the history's lock is released.
TEST(TokenTracker, FindingsWaitingForTheLogHoldNobodyUp) {
  auto sink = std::make_shared<StallingSink>();
  log::install(sink, log::Filter::default_filter());
  // With a burn rate of 0, every call returns high_burn_rate and logs a line, so the first thread
  // stays parked inside the sink.
  TokenTracker tracker(32, 200000, 5.0, 120, 0);  // every call burns too fast
  std::thread first([&tracker] { (void)tracker.record(usage(10, 1, 11), "m", "r1"); });
  ASSERT_TRUE(sink->wait_entered());
  auto second = std::async(std::launch::async, [&tracker] { return tracker.record(usage(10, 1, 11), "m", "r2"); });
  // If record() kept the history's lock while logging, this second call would block behind the
  // parked first thread until release(), and the 5 s wait would time out.
  EXPECT_EQ(second.wait_for(seconds(5)), std::future_status::ready);
  sink->release();
  first.join();
  // The second call saw the first call's entry, and both entries were kept.
  EXPECT_EQ(second.get(), Names{kHighBurnRate});
  EXPECT_EQ(tracker.history_size(), 2u);
  log::install(nullptr, log::Filter::default_filter());
}

}  // namespace
}  // namespace morlith
