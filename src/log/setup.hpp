// File: log/setup.hpp
//
// The output of the module loggers (log/log.hpp): the level filter, the
// line layout and the sink that writes whole lines to a file descriptor.
//
// Line layout (one write per line):
//   2026-01-31T09:15:02.123456Z  INFO morlith::stream: message name=value
// a UTC time stamp with microseconds, the level right-aligned in five
// columns, the target and a colon, then the message. With colours the time
// stamp and the target are dim and the level is coloured (ERROR red, WARN
// yellow, INFO green, DEBUG blue, TRACE magenta).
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
//                                              log::colours_from_env()),
//                *filter);
//
// install() may be called again (tests do); each call replaces the output
// and the filter of every logger at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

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

// colours_from_env()
//
// False when NO_COLOR is set to a non-empty value, else true.
[[nodiscard]] bool colours_from_env();

// format_line()
//
// One complete line (ending in '\n') in the layout above.
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point time,
                                      spdlog::level::level_enum level, std::string_view target,
                                      std::string_view message, bool colours);

// FdSink: writes each event as one line in the layout of format_line(), in
// one write() per line, so lines of different threads never interleave: a
// short line (up to PIPE_BUF bytes) is written without waiting for other
// threads' short lines; a longer one, or the rest of a short one that the
// system took only in part, holds the others off. A failed write loses the
// line silently. Owns (and closes) the descriptor when `owned`.
//
// On a thread that holds its lines (see HeldLines below) INFO, DEBUG and
// TRACE lines are kept and written together by the next flush; a WARN or
// ERROR line is written at once, together with the lines held before it.
class FdSink final : public spdlog::sinks::sink,
                     public std::enable_shared_from_this<FdSink> {
 public:
  FdSink(int fd, bool owned, bool colours);
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // spdlog::sinks::sink
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  friend class HeldLines;
  // Writes whole lines: short text in one write() next to other threads'
  // short writes, anything else while holding the others off.
  void write_lines(std::string_view text);
  void write_all(std::string_view rest) const;

  int fd_;
  bool owned_;
  bool colours_;
  std::shared_mutex write_mutex_;
};

// HeldLines: while an instance lives, the calling thread holds its INFO,
// DEBUG and TRACE lines for an FdSink instead of writing each at once;
// flush() writes what is held in one go. A worker thread that runs a batch
// of handlers at a time flushes after each batch, so the lines of a request
// cost one write() instead of one each and reach the output at most one
// batch late. Held text above 16 KiB is written at once. The destructor
// flushes. One instance per thread at a time. Lines logged with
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

  // Writes the lines this thread holds, if any.
  static void flush();
};

// install()
//
// Sends the events of every module logger, present and future, to `sink`,
// each logger at the level that `filter` gives its target. A null sink
// discards everything again. Thread-safe; loggers keep working while it runs.
void install(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter);

}  // namespace morlith::log
