#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "log/log.hpp"
#include "log/setup.hpp"
#include "support/log_capture.hpp"

namespace morlith::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LevelForTargets) {
  struct Case {
    std::string_view spec;
    std::string_view target;
    level_enum want;
  };
  const Case cases[] = {
      {"morlith=info", "morlith", spdlog::level::info},
      {"morlith=info", "morlith::stream", spdlog::level::info},
      {"morlith=info", "morlithx", spdlog::level::off},
      {"morlith=info", "boost", spdlog::level::off},
      {"morlith=info,morlith::stream=debug", "morlith::stream", spdlog::level::debug},
      {"morlith=info,morlith::stream=debug", "morlith::streaming", spdlog::level::info},
      {"morlith=info,morlith::stream=debug", "morlith::stream::sse", spdlog::level::debug},
      {"warn", "anything", spdlog::level::warn},
      {"warn,morlith=DEBUG", "morlith::tui", spdlog::level::debug},
      {"morlith::tui", "morlith::tui", spdlog::level::trace},
      {"morlith=off", "morlith", spdlog::level::off},
      {" morlith = error ,, ", "morlith", spdlog::level::err},
      {"morlith=info,morlith=debug", "morlith", spdlog::level::debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + std::string(c.target));
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for(c.target), c.want);
  }
}

TEST(LogFilter, RejectsMalformedSpecs) {
  for (std::string_view spec : {"", " , ", "morlith=loud", "=info", "mor lith=info", "a-b=info"}) {
    SCOPED_TRACE(spec);
    EXPECT_FALSE(Filter::parse(spec));
  }
}

TEST(LogFilter, FromEnvFallsBackToDefault) {
  struct Case {
    const char* value;  // null: unset
    level_enum want_debug_target;
  };
  const Case cases[] = {
      {nullptr, spdlog::level::info},
      {"", spdlog::level::info},
      {"morlith=verbose", spdlog::level::info},
      {"morlith=debug", spdlog::level::debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv(kFilterVariable, c.value, 1);
    } else {
      unsetenv(kFilterVariable);
    }
    EXPECT_EQ(Filter::from_env().level_for("morlith"), c.want_debug_target);
  }
  unsetenv(kFilterVariable);
}

TEST(LogFormat, LineLayoutWithAndWithoutColours) {
  // 2021-03-04T05:06:07.000089Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1614834367)) +
                 std::chrono::microseconds(89);
  EXPECT_EQ(format_line(t, spdlog::level::info, "morlith", "listening a=1", false),
            "2021-03-04T05:06:07.000089Z  INFO morlith: listening a=1\n");
  EXPECT_EQ(format_line(t, spdlog::level::err, "morlith::tui", "x", false),
            "2021-03-04T05:06:07.000089Z ERROR morlith::tui: x\n");
  EXPECT_EQ(format_line(t, spdlog::level::warn, "morlith", "w", true),
            "\x1b[2m2021-03-04T05:06:07.000089Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mmorlith:\x1b[0m w\n");
  // The date and time move with every second, forwards and back.
  struct Case {
    std::chrono::system_clock::time_point time;
    std::string_view stamp;
  };
  const Case cases[] = {
      {t + std::chrono::seconds(1), "2021-03-04T05:06:08.000089Z"},
      {t + std::chrono::microseconds(999911), "2021-03-04T05:06:08.000000Z"},
      {t - std::chrono::hours(24 * 365), "2020-03-04T05:06:07.000089Z"},
      {t, "2021-03-04T05:06:07.000089Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_line(c.time, spdlog::level::info, "m", "x", false), std::string(c.stamp) + "  INFO m: x\n");
  }
}

// Colours only on a terminal, and not with NO_COLOR set to a non-empty value:
// a log file or a pipe gets plain text.
TEST(LogFormat, ColoursOnlyOnATerminalWithoutNoColor) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int tty = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Case {
    const char* no_color;  // null: unset
    int fd;
    bool want;
  };
  const Case cases[] = {
      {nullptr, tty, true}, {"", tty, true}, {"1", tty, false},
      {nullptr, fds[1], false}, {"", fds[1], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_color ? c.no_color : "(unset)") + (c.fd == tty ? " terminal" : " pipe"));
    if (c.no_color) {
      setenv("NO_COLOR", c.no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    EXPECT_EQ(colours_for(c.fd), c.want);
  }
  unsetenv("NO_COLOR");
  for (int fd : {tty, terminal, fds[0], fds[1]}) close(fd);
}

TEST(LogInstall, LoggersFollowTheInstalledFilterAndSink) {
  // Taken before anything is installed: must still log afterwards.
  spdlog::logger& early = get("morlith::early");
  early.info("dropped: nothing installed");
  {
    testing_support::LogCapture capture("morlith=info,morlith::early=debug");
    early.debug("early debug n={}", 1);
    get("morlith::late").debug("late debug is filtered");
    get("morlith::late").warn("late warn");
    get("other").error("other targets are off");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "DEBUG morlith::early: early debug n=1");
    EXPECT_EQ(lines[1], "WARN morlith::late: late warn");
  }
  // Uninstalled again: nothing passes.
  EXPECT_FALSE(early.should_log(spdlog::level::err));
}

TEST(LogInstall, DefaultLoggerIsTheMainTarget) {
  route_default_logger();
  spdlog::info("before install");  // discarded
  testing_support::LogCapture capture("morlith=info");
  spdlog::info("from the default logger");
  spdlog::debug("filtered");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO morlith: from the default logger");
}

TEST(LogInstall, FdSinkWritesWholeLinesToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  install(std::make_shared<FdSink>(fds[1], true, false), Filter::default_filter());
  get("morlith").info("one");
  get("morlith").warn("two");
  install(nullptr, Filter::default_filter());  // closes the write end
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_NE(out.find(" INFO morlith: one\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN morlith: two\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// A sink that counts its lines and notes any line that arrives after it
// was replaced.
class CountingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg&) override {
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // a line takes a while
    if (retired.load()) late.fetch_add(1);
    lines.fetch_add(1);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::atomic<bool> retired{false};
  std::atomic<int> lines{0};
  std::atomic<int> late{0};
};

// Sinks swapped while several threads log: once install() has returned, the
// replaced sink receives no more lines and nothing holds it any more.
TEST(LogInstall, ReplacedSinkIsReleasedWhileOthersLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&stop, w] {
      while (!stop.load()) get("morlith").info("line {}", w);
    });
  }
  std::vector<std::shared_ptr<CountingSink>> sinks;
  for (int round = 0; round < 50; ++round) {
    auto sink = std::make_shared<CountingSink>();
    install(sink, Filter::default_filter());
    if (!sinks.empty()) {
      sinks.back()->retired = true;
      EXPECT_EQ(sinks.back().use_count(), 1) << "round " << round;
    }
    sinks.push_back(sink);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  install(nullptr, Filter::default_filter());
  sinks.back()->retired = true;
  EXPECT_EQ(sinks.back().use_count(), 1);
  stop = true;
  for (auto& t : writers) t.join();
  int lines = 0;
  for (const auto& sink : sinks) {
    EXPECT_EQ(sink->late.load(), 0);
    lines += sink->lines.load();
  }
  EXPECT_GT(lines, 0);
}

// Short lines from several threads and lines longer than a pipe's atomic
// write all arrive whole.
TEST(LogInstall, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  });
  install(std::make_shared<FdSink>(fds[1], true, false), Filter::default_filter());
  const std::string long_text(3 * PIPE_BUF, 'L');
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 300; ++i) get("morlith").info("short {} {}", w, i);
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) get("morlith").info("{}", long_text);
  });
  writers.emplace_back([] {  // batches of held lines, several above PIPE_BUF
    HeldLines held;
    for (int i = 0; i < 300; ++i) {
      get("morlith").info("short held {}", i);
      if (i % 50 == 49) HeldLines::flush();
    }
  });
  for (auto& t : writers) t.join();
  install(nullptr, Filter::default_filter());  // closes the write end
  reader.join();
  close(fds[0]);
  std::size_t shorts = 0, longs = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(out).substr(start, end - start);
    const auto message = line.find(" INFO morlith: ");
    ASSERT_NE(message, std::string_view::npos) << line.substr(0, 80);
    const std::string_view text = line.substr(message + 15);
    if (text.starts_with("short ")) {
      ++shorts;
    } else {
      EXPECT_EQ(text, long_text);
      ++longs;
    }
  }
  EXPECT_EQ(start, out.size());
  EXPECT_EQ(shorts, 1500u);
  EXPECT_EQ(longs, 20u);
}

std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What `sink` has written to the pipe `fd` so far: the lines handed to it
// are written by its own thread, so wait for them first.
std::string read_written(FdSink& sink, int fd) {
  sink.flush();
  return read_available(fd);
}

std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> found;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    found.push_back(line.substr(line.find(": ") + 2));
  }
  return found;
}

TEST(LogInstall, HeldLinesWaitForTheFlushButWarningsDoNot) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  auto sink = std::make_shared<FdSink>(fds[1], true, false);
  install(sink, Filter::default_filter());
  {
    HeldLines held;
    get("morlith").info("a");
    get("morlith").info("b");
    EXPECT_EQ(read_written(*sink, fds[0]), "");
    HeldLines::flush();
    EXPECT_EQ(messages(read_written(*sink, fds[0])), (std::vector<std::string>{"a", "b"}));

    get("morlith").info("c");
    get("morlith").warn("d");  // written at once, after what was held
    EXPECT_EQ(messages(read_written(*sink, fds[0])), (std::vector<std::string>{"c", "d"}));

    const std::string kilobyte(1024, 'k');
    for (int i = 0; i < 20; ++i) get("morlith").info("{}", kilobyte);
    EXPECT_FALSE(read_written(*sink, fds[0]).empty()) << "more than 16 KiB is not held";
    HeldLines::flush();
    (void)read_written(*sink, fds[0]);

    get("morlith").info("e");
  }
  EXPECT_EQ(messages(read_written(*sink, fds[0])), (std::vector<std::string>{"e"})) << "the destructor flushes";
  get("morlith").info("f");
  EXPECT_EQ(messages(read_written(*sink, fds[0])), (std::vector<std::string>{"f"})) << "no longer held";
  install(nullptr, Filter::default_filter());
  sink.reset();
  close(fds[0]);
}

// A deferred line is formatted from its own copies of the arguments, in its
// place among the thread's lines; without HeldLines it is written at once.
TEST(LogInstall, DeferredLinesKeepTheirArgumentsAndTheirPlace) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  auto sink = std::make_shared<FdSink>(fds[1], true, false);
  install(sink, Filter::default_filter());
  {
    HeldLines held;
    {
      std::string model = "gpt-4o-mini";
      const std::string_view view = model;
      info_later(get("morlith"), "\u2192 {} via {} msgs={} flag={}", model, view, 3u, true);
      model.assign(model.size(), '#');  // overwritten before the line is written
    }
    get("morlith").info("next");
    info_later(get("morlith::x"), "then {}", std::string("at the flush"));
    info_later(get("morlith::x"), "and {}", "last");
    EXPECT_EQ(read_written(*sink, fds[0]), "");
    HeldLines::flush();
    EXPECT_EQ(messages(read_written(*sink, fds[0])),
              (std::vector<std::string>{"\u2192 gpt-4o-mini via gpt-4o-mini msgs=3 flag=true", "next",
                                        "then at the flush", "and last"}));

    info_later(get("morlith"), "before {}", "the warning");
    get("morlith").warn("warned");
    EXPECT_EQ(messages(read_written(*sink, fds[0])), (std::vector<std::string>{"before the warning", "warned"}));
    info_later(get("morlith"), "{}", "written as the holding ends");
  }
  info_later(get("morlith"), "at {}", "once");
  EXPECT_EQ(messages(read_written(*sink, fds[0])), (std::vector<std::string>{"written as the holding ends", "at once"}));
  install(nullptr, Filter::default_filter());
  sink.reset();
  close(fds[0]);
}

// Lines held for a sink that is then replaced still go to that sink, which
// closes its descriptor once they are written.
TEST(LogInstall, HeldLinesOutliveAReplacedSink) {
  int first[2], second[2];
  ASSERT_EQ(pipe2(first, O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(second, O_NONBLOCK), 0);
  install(std::make_shared<FdSink>(first[1], true, false), Filter::default_filter());
  HeldLines held;
  get("morlith").info("for the first");
  auto sink = std::make_shared<FdSink>(second[1], true, false);
  install(sink, Filter::default_filter());
  get("morlith").info("for the second");  // writes what the first sink held
  HeldLines::flush();
  // The first sink is gone: it wrote what it held before it closed.
  EXPECT_EQ(messages(read_available(first[0])), (std::vector<std::string>{"for the first"}));
  EXPECT_EQ(messages(read_written(*sink, second[0])), (std::vector<std::string>{"for the second"}));
  char c;
  EXPECT_EQ(read(first[0], &c, 1), 0) << "the first sink's descriptor is closed";
  install(nullptr, Filter::default_filter());
  sink.reset();
  close(first[0]);
  close(second[0]);
}

// The number in a "<n> log lines dropped" notice, or nothing.
std::optional<std::uint64_t> dropped_count(std::string_view message) {
  constexpr std::string_view kNotice = " log lines dropped: the output was blocked";
  if (!message.ends_with(kNotice)) return std::nullopt;
  return std::stoull(std::string(message.substr(0, message.size() - kNotice.size())));
}

// A blocked output (a pipe nobody reads) never holds up a thread that logs:
// lines beyond the queue's limit are dropped and counted, and once the
// output takes lines again the count follows the lines queued before them.
TEST(LogInstall, LinesForABlockedOutputAreDroppedAndCounted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // blocking: the writing thread waits in write()
  auto sink = std::make_shared<FdSink>(fds[1], true, false, 4096);
  install(sink, Filter::default_filter());
  constexpr int kLines = 3000;  // well beyond a pipe's 64 KiB and the 4 KiB queue
  for (int i = 0; i < kLines; ++i) get("morlith").info("n {}", i);
  const std::uint64_t dropped = sink->dropped();
  EXPECT_GT(dropped, 0u);

  std::string out;
  std::thread reader([&] { out = read_available(fds[0]); });
  install(nullptr, Filter::default_filter());
  sink.reset();  // writes what is queued, then closes the pipe
  reader.join();
  close(fds[0]);
  int next = 0;
  std::uint64_t counted = 0;
  for (const std::string& message : messages(out)) {
    if (const auto n = dropped_count(message)) {
      counted += *n;
      next += static_cast<int>(*n);
      continue;
    }
    ASSERT_EQ(message, fmt::format("n {}", next)) << "lines whole and in order, the count in place of the gap";
    ++next;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(counted, dropped);
  EXPECT_NE(out.find(" WARN morlith::log: "), std::string::npos);
}

// A program that dies through std::terminate still writes its last lines:
// one queued for the output and, deterministically lost without the hook,
// those its thread still held.
TEST(LogInstall, TerminateWritesTheLinesStillWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        flush_on_terminate();
        install(std::make_shared<FdSink>(STDERR_FILENO, false, false), Filter::default_filter());
        get("morlith::t").info("queued");
        HeldLines held;
        get("morlith::t").info("held {}", 1);
        get("morlith::t").info("held {}", 2);
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT),
      "INFO morlith::t: queued\n.*INFO morlith::t: held 1\n.*INFO morlith::t: held 2\n");
}

}  // namespace
}  // namespace morlith::log
