// The registry of module loggers. All loggers share one dispatching sink,
// so install() swaps the output of every logger in one step; each logger's
// own level carries the filter, so a filtered-out event is never formatted.

#include "log/log.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "log/setup.hpp"

namespace morlith::log {
namespace {

// Forwards every event to the installed sink, or drops it.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void set_target(std::shared_ptr<spdlog::sinks::sink> target) { target_.store(std::move(target)); }

  // spdlog::sinks::sink
  void log(const spdlog::details::log_msg& msg) override {
    if (auto target = target_.load()) target->log(msg);
  }
  void flush() override {
    if (auto target = target_.load()) target->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::atomic<std::shared_ptr<spdlog::sinks::sink>> target_;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
  std::optional<Filter> filter;  // none: nothing installed, everything off
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  spdlog::level::level_enum level_for(std::string_view target) const {
    return filter ? filter->level_for(target) : spdlog::level::off;
  }

  std::shared_ptr<spdlog::logger> logger_locked(std::string_view target) {
    auto it = loggers.find(target);
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), dispatch);
    logger->set_level(level_for(target));
    loggers.emplace(std::string(target), logger);
    return logger;
  }
};

Registry& registry() {
  // Never destroyed: loggers may be used from destructors of other statics.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

spdlog::logger& get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return *r.logger_locked(target);
}

void route_default_logger() {
  Registry& r = registry();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(r.mutex);
    logger = r.logger_locked("morlith");
  }
  if (spdlog::default_logger_raw() != logger.get()) spdlog::set_default_logger(logger);
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (sink) {
    r.filter = filter;
  } else {
    r.filter.reset();
  }
  r.dispatch->set_target(std::move(sink));
  for (auto& [target, logger] : r.loggers) logger->set_level(r.level_for(target));
}

}  // namespace morlith::log
