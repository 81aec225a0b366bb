// File: support/log_capture.hpp
//
// Routes spdlog's default logger into memory while the object lives, at
// every level, one "<level> <message>" line per record, and restores the
// previous default logger afterwards. Header-only; link spdlog.
//
// Example:
//   LogCapture logs;
//   spdlog::warn("x={}", 1);
//   EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning x=1"});
//
// Thread safety: records may arrive from any thread; read the text once
// they are done.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace morlith::testing_support {

class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured text, every record followed by a line end.
  [[nodiscard]] std::string text() const { return out_.str(); }

  // The captured records, one per element, without line ends.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream out_;
};

}  // namespace morlith::testing_support
