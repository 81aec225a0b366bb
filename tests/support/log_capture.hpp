// File: support/log_capture.hpp
//
// LogCapture: the test fixture for what the program logs. While it lives,
// every module logger's events that pass `filter` (log/setup.hpp's syntax;
// by default every level of the targets below "morlith") are kept in
// memory, one "<LEVEL> <target>: <message>" line per event, without the
// time stamp, so that a test sees which module logged what. Its destructor
// installs nothing again: events are then discarded, as before any set-up.
//
// Example:
//   testing_support::LogCapture logs;
//   log::get("morlith::cache").info("stored x={}", 1);
//   EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO morlith::cache: stored x=1"});
//   EXPECT_TRUE(logs.contains("stored x="));
//
// Link morlith_test_log (tests/support/CMakeLists.txt). One capture at a
// time: a second one replaces the first's output. Events may arrive from
// any thread; read the lines once they are done.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morlith::testing_support {

class LogCapture {
 public:
  // Installs the capture with `filter`; an invalid filter fails the test
  // and captures at the program's default filter instead.
  explicit LogCapture(std::string_view filter = "morlith=trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines, oldest first; a message keeps its own line breaks.
  [[nodiscard]] std::vector<std::string> lines() const;

  // The captured lines, each followed by a line end.
  [[nodiscard]] std::string text() const;

  // contains(): true when some line contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace morlith::testing_support
