/*
 * Captures log events in memory for tests. The constructor parses the filter and installs a
 * private spdlog sink with log::install, and the destructor installs no sink with the default
 * filter. The sink formats each event with log::format_line, drops its time stamp and keeps the
 * line. lines(), text() and contains() work on a copy taken under the sink's mutex, so they can
 * run while other threads still log.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "log/setup.hpp"

namespace morlith::testing_support {

class LogCapture::Sink final : public spdlog::sinks::sink {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // spdlog::sinks::sink
  void log(const spdlog::details::log_msg& msg) override {
    // format_line gives "<time stamp> <padded level> <target>: <message>\n"; the first word, the
    // padding after it and one trailing newline are removed, so a line ending in "  INFO
    // morlith::cache: x\n" is kept as "INFO morlith::cache: x".
    const std::string line =
        log::format_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                         std::string_view(msg.payload.data(), msg.payload.size()), false);
    // "<time stamp> <level right-aligned in five columns> <target>: <message>\n"
    std::string_view rest(line);
    // min() covers npos: a line with no space is dropped whole.
    rest.remove_prefix(std::min(rest.size(), rest.find(' ')));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(rest);
  }
  // Output is fixed by format_line and nothing is buffered, so flush, pattern and formatter calls
  // do nothing.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
  auto parsed = log::Filter::parse(filter);
  if (!parsed) ADD_FAILURE() << "invalid log filter: " << filter;
  log::install(sink_, parsed ? *parsed : log::Filter::default_filter());
}

LogCapture::~LogCapture() { log::install(nullptr, log::Filter::default_filter()); }

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::string LogCapture::text() const {
  std::string out;
  for (const std::string& line : lines()) out += line + "\n";
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  for (const std::string& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace morlith::testing_support
