/*
 * Keeps formatted log lines in memory behind a mutex, and lets ScopedCapture install that sink for
 * its lifetime and install no sink when it is destroyed. Lines are formatted without colour and
 * returned as whole copies.
 */
#include "log/capture.hpp"

namespace morlith::log {

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void CaptureSink::log(const spdlog::details::log_msg& msg) {
  std::string line =
      format_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                  std::string_view(msg.payload.data(), msg.payload.size()), false);
  // Drops the final '\n' that format_line leaves on the line.
  line.pop_back();
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

ScopedCapture::ScopedCapture(std::string_view filter_spec)
    : sink_(std::make_shared<CaptureSink>()) {
  auto filter = Filter::parse(filter_spec);
  install(sink_, filter ? *filter : Filter::default_filter());
}

ScopedCapture::~ScopedCapture() { install(nullptr, Filter::default_filter()); }

bool ScopedCapture::contains(std::string_view text) const {
  // Matches against a copy, so the sink's lock is not held while searching.
  for (const std::string& line : sink_->lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace morlith::log
