// File: support/log_capture.hpp
//
// Captures the program's log lines while the object lives (through
// log::ScopedCapture, at every level of the targets below "morlith"), one
// "<LEVEL> <target>: <message>" line per event, without the time stamp, so
// that a test sees which module logged what. Header-only; link morlith_log.
//
// Example:
//   LogCapture logs;
//   log::get("morlith::cache").info("stored x={}", 1);
//   EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO morlith::cache: stored x=1"});
//
// Thread safety: events may arrive from any thread; read once they are done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/capture.hpp"

namespace morlith::testing_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "morlith=trace") : capture_(filter) {}

  // The captured lines, oldest first; a message keeps its own line breaks.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.lines()) {
      // "<time stamp> <level padded to 5> <target>: <message>"
      std::string_view rest(line);
      rest.remove_prefix(std::min(rest.size(), rest.find(' ')));
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      out.emplace_back(rest);
    }
    return out;
  }

  // The captured lines, each followed by a line end.
  [[nodiscard]] std::string text() const {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }

 private:
  log::ScopedCapture capture_;
};

}  // namespace morlith::testing_support
