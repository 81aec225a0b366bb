// The registry of module loggers. All loggers share one dispatching sink,
// so install() swaps the output of every logger in one step; each logger's
// own level carries the filter, so a filtered-out event is never formatted.

#include "log/log.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "log/setup.hpp"

namespace morlith::log {
namespace {

// Forwards every event to the installed sink, or drops it.
//
// A line reads the installed sink as a plain pointer and marks only its own
// thread's slot while it uses it: a reference count that every lane bumps on
// every line would cost more than the line. Installing waits until no
// thread still uses the old sink, then releases it, so the old sink is gone
// (its descriptor closed) when set_target() returns.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void set_target(std::shared_ptr<spdlog::sinks::sink> target) {
    std::shared_ptr<spdlog::sinks::sink> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(target_, std::move(target));
    current_.store(target_.get(), std::memory_order_seq_cst);
    // A thread that marked its slot before the store above may hold the old
    // sink; one that marks it later reads the new one.
    for (const Slot* slot : slots_) {
      while (slot->using_sink.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }

  // spdlog::sinks::sink
  void log(const spdlog::details::log_msg& msg) override {
    Use use(own_slot());
    if (auto* target = current_.load(std::memory_order_seq_cst)) target->log(msg);
  }
  void flush() override {
    Use use(own_slot());
    if (auto* target = current_.load(std::memory_order_seq_cst)) target->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  struct alignas(64) Slot {  // a cache line each: threads touch their own
    std::atomic<int> using_sink{0};  // a count: a sink may log in turn
  };

  // Marks `slot` for as long as it lives.
  class Use {
   public:
    explicit Use(Slot& slot) : slot_(slot) { slot_.using_sink.fetch_add(1, std::memory_order_seq_cst); }
    ~Use() { slot_.using_sink.fetch_sub(1, std::memory_order_release); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Slot& slot_;
  };

  // The calling thread's slot, listed until the thread ends. There is one
  // DispatchSink per process (see registry()), never destroyed.
  Slot& own_slot() {
    struct Owned {
      DispatchSink* owner = nullptr;
      std::unique_ptr<Slot> slot;
      ~Owned() {
        if (!owner) return;
        std::lock_guard lock(owner->mutex_);
        std::erase(owner->slots_, slot.get());
      }
    };
    thread_local Owned owned;
    if (!owned.owner) {
      owned.slot = std::make_unique<Slot>();
      std::lock_guard lock(mutex_);
      slots_.push_back(owned.slot.get());
      owned.owner = this;
    }
    return *owned.slot;
  }

  std::mutex mutex_;  // guards target_ and slots_
  std::shared_ptr<spdlog::sinks::sink> target_;
  std::vector<const Slot*> slots_;
  std::atomic<spdlog::sinks::sink*> current_{nullptr};
};

struct Registry {
  std::atomic<bool> holds_lines{false};  // the installed sink is an FdSink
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
  r.holds_lines.store(dynamic_cast<FdSink*>(sink.get()) != nullptr, std::memory_order_relaxed);
  r.dispatch->set_target(std::move(sink));
  for (auto& [target, logger] : r.loggers) logger->set_level(r.level_for(target));
}

void flush_output() { registry().dispatch->flush(); }

namespace detail {

bool sink_holds_lines() { return registry().holds_lines.load(std::memory_order_relaxed); }

}  // namespace detail

}  // namespace morlith::log
