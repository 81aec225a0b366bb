// File: log/capture.hpp
//
// A sink that keeps the lines in memory, for tests that check what was
// logged. ScopedCapture installs one for its lifetime with a filter and then
// discards events again.
//
// Example:
//   log::ScopedCapture capture("morlith=debug");
//   log::get("morlith::stream").warn("retry attempt={}", 2);
//   EXPECT_TRUE(capture.contains("WARN morlith::stream: retry attempt=2"));
//
// Lines are formatted without colours, with the final '\n' removed.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/setup.hpp"

namespace morlith::log {

class CaptureSink final : public spdlog::sinks::sink {
 public:
  // lines(): a copy of the lines so far, oldest first.
  [[nodiscard]] std::vector<std::string> lines() const;

  // spdlog::sinks::sink
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ScopedCapture {
 public:
  // Installs a CaptureSink with the filter of `filter_spec` (which must be
  // valid; an invalid one falls back to the default filter).
  explicit ScopedCapture(std::string_view filter_spec = kDefaultFilter);
  ~ScopedCapture();  // installs nothing: events are discarded again
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }

  // contains(): true when some line contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace morlith::log
