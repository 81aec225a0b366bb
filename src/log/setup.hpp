// File: log/setup.hpp
//
// The output of the module loggers (log/log.hpp): the level filter, the
// line layout and the sink that hands whole lines to a file descriptor's
// writing thread (log/output_queue.hpp).
//
// Line layout (one piece per line):
//   2026-01-31T09:15:02.123456Z  INFO morlith::stream: message name=value
// a UTC time stamp with microseconds, the level right-aligned in five
// columns, the target and a colon, then the message. With colours the time
// stamp and the target are dim and the level is coloured (ERROR red, WARN
// yellow, INFO green, DEBUG blue, TRACE magenta). Colours only go to a
// terminal: a log file or a pipe gets plain text.
//
// Filter: comma-separated directives, each "target=level", "target" (all
// levels) or a bare "level" (every target). A directive's target covers the
// target itself and every module path below it ("morlith" covers
// "morlith::tui"); the longest matching target decides; targets that no
// directive covers log nothing. Levels: off, error, warn, info, debug, trace
// (any case). The program reads it from MORLITH_LOG, else "morlith=info".
//
// Example:
//   auto filter = log::Filter::parse("morlith=info,morlith::stream=debug");
//   log::install(std::make_shared<log::FdSink>(STDOUT_FILENO, false,
//                                              log::colours_for(STDOUT_FILENO)),
//                *filter);
//   ... serve ...
//   log::flush_output();  // before the process ends
//
// install() may be called again (tests do); each call replaces the output
// and the filter of every logger at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "log/output_queue.hpp"

namespace morlith::log {

// The variable that holds the level filter.
inline constexpr const char* kFilterVariable = "MORLITH_LOG";
// The filter used when the variable is unset, empty or invalid.
inline constexpr std::string_view kDefaultFilter = "morlith=info";

class Filter {
 public:
  // parse()
  //
  // The filter of `spec`, or nullopt when any directive is malformed (an
  // unknown level word, an empty target, a target with characters other
  // than letters, digits, '_' and ':'). Empty directives (",,") are skipped;
  // an empty spec gives nullopt.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view spec);

  // default_filter(): "morlith=info".
  [[nodiscard]] static Filter default_filter();

  // from_env()
  //
  // The filter of MORLITH_LOG when it is set and valid, else the default.
  [[nodiscard]] static Filter from_env();

  // level_for()
  //
  // The least severe level that `target` logs at (spdlog's level::off when
  // nothing passes).
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

// colours_for()
//
// Whether lines written to `fd` get colours: true when `fd` is a terminal
// and NO_COLOR is unset or empty.
[[nodiscard]] bool colours_for(int fd);

// format_line()
//
// One complete line (ending in '\n') in the layout above.
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point time,
                                      spdlog::level::level_enum level, std::string_view target,
                                      std::string_view message, bool colours);

// FdSink: formats each event as one line in the layout of format_line() and
// hands it to the descriptor's OutputQueue (log/output_queue.hpp), whose
// one thread writes it: a thread that logs never waits for the output, and
// lines never interleave. When the output is blocked and the queue full,
// lines are dropped and counted (see OutputQueue). Owns (and closes) the
// descriptor when `owned`; the destructor writes what is queued first.
//
// On a thread that holds its lines (see HeldLines below) INFO, DEBUG and
// TRACE lines are kept and handed over together by the next flush; a WARN
// or ERROR line is handed over at once, together with the lines held before
// it.
class FdSink final : public spdlog::sinks::sink,
                     public std::enable_shared_from_this<FdSink> {
 public:
  // `queue_limit`: the bytes waiting for the output at most.
  FdSink(int fd, bool owned, bool colours, std::size_t queue_limit = OutputQueue::kDefaultLimit);
  ~FdSink() override = default;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // The lines dropped so far because the output was blocked.
  [[nodiscard]] std::uint64_t dropped() const { return queue_.dropped(); }

  // spdlog::sinks::sink
  void log(const spdlog::details::log_msg& msg) override;
  // Waits until the lines handed over so far are written, at most
  // kFlushWait. Lines a thread still holds are not handed over by it.
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  static constexpr std::chrono::seconds kFlushWait{2};

 private:
  friend class HeldLines;

  bool colours_;
  OutputQueue queue_;
};

// HeldLines: while an instance lives, the calling thread holds its INFO,
// DEBUG and TRACE lines for an FdSink instead of writing each at once;
// flush() hands what is held to the sink in one piece. A worker thread that
// runs a batch of handlers at a time flushes after each batch, so the lines
// of a request cost one hand-over (and usually one write()) instead of one
// each and reach the output at most one batch late. Held text above 16 KiB
// is handed over at once. The destructor flushes. One instance per thread
// at a time. Lines logged with
// log::info_later() (log/log.hpp) are formatted at the flush, or before the
// thread's next line, whichever comes first.
//
// Example:
//   log::HeldLines held;
//   while (running) { io.run_one(); held.flush(); }
class HeldLines {
 public:
  HeldLines();
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

  // Hands the lines this thread holds to their sink, if any.
  static void flush();
};

// install()
//
// Sends the events of every module logger, present and future, to `sink`,
// each logger at the level that `filter` gives its target. A null sink
// discards everything again. Thread-safe; loggers keep working while it runs.
void install(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter);

// flush_output()
//
// Flushes the installed sink: for an FdSink, waits until the lines handed
// to it so far are written (at most FdSink::kFlushWait). The program calls
// it before it ends, so that its last lines reach the output. Thread-safe.
void flush_output();

// flush_on_terminate()
//
// Makes std::terminate() write the log's last lines before the program
// dies: the terminating thread's held lines are handed over and the
// installed sink is flushed (as flush_output()), then the handler that was
// installed before runs (by default: the exception's report and abort()).
// Lines that other threads still hold are lost. Installs the handler once,
// however often it is called; thread-safe.
void flush_on_terminate();

}  // namespace morlith::log
