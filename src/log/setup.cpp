// The level filter, the line layout and the descriptor sink.

#include "log/setup.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "log/log.hpp"

namespace morlith::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  struct Name {
    std::string_view word;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"off", spdlog::level::off},     {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (const Name& n : kNames) {
    if (iequals(word, n.word)) return n.level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
  });
}

// True when `directive` covers `target`: the same path, or a path below it.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct LevelLook {
  std::string_view name;
  std::string_view colour;
};

LevelLook look_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug: return {"DEBUG", "\x1b[34m"};
    case spdlog::level::info: return {"INFO", "\x1b[32m"};
    case spdlog::level::warn: return {"WARN", "\x1b[33m"};
    default: return {"ERROR", "\x1b[31m"};
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    const std::size_t comma = spec.find(',');
    const std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), spdlog::level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const auto level = parse_level(trim(part.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::default_filter() { return *parse(kDefaultFilter); }

Filter Filter::from_env() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr) return default_filter();
  auto parsed = parse(value);
  return parsed ? *std::move(parsed) : default_filter();
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // Later directives win over earlier ones of the same length.
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best ? best->level : spdlog::level::off;
}

bool colours_for(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  return (no_color == nullptr || *no_color == '\0') && ::isatty(fd) == 1;
}

namespace {

// A time as "YYYY-MM-DDTHH:MM:SS.ffffffZ": the part up to the seconds,
// worked out once per second and thread, and the microseconds.
struct Stamp {
  std::string_view prefix;
  std::int64_t micros;
  static constexpr std::size_t kFractionSize = 8;  // ".ffffffZ"
  [[nodiscard]] std::size_t size() const { return prefix.size() + kFractionSize; }
  // Writes the stamp at `out`, which has room for size() bytes.
  char* write(char* out) const {
    std::memcpy(out, prefix.data(), prefix.size());
    out += prefix.size();
    out[0] = '.';
    std::int64_t rest = micros;
    for (int i = 6; i >= 1; --i, rest /= 10) out[i] = static_cast<char>('0' + rest % 10);
    out[7] = 'Z';
    return out + kFractionSize;
  }
};

Stamp stamp_of(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto secs = floor<seconds>(since_epoch);
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local std::string cached_prefix;
  if (secs.count() != cached_second) {
    const time_t t = static_cast<time_t>(secs.count());
    struct tm utc {};
    gmtime_r(&t, &utc);
    cached_prefix = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cached_second = secs.count();
  }
  return Stamp{cached_prefix, duration_cast<microseconds>(since_epoch - secs).count()};
}

void append_stamp(std::string& out, std::chrono::system_clock::time_point time) {
  const Stamp stamp = stamp_of(time);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + stamp.size(), [&](char* d, std::size_t) {
    stamp.write(d + at);
    return at + stamp.size();
  });
}

// Appends the level's name right-aligned in five columns.
void append_level(std::string& out, std::string_view name) {
  if (name.size() < 5) out.append(5 - name.size(), ' ');
  out += name;
}

// A line as " INFO target: message\n" after the stamp. Written without a
// format string: every request logs a few of these, and one would be parsed
// again for each.
void append_line(std::string& line, std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                 std::string_view target, std::string_view message, bool colours) {
  const LevelLook look = look_of(level);
  if (colours) {
    line.reserve(line.size() + target.size() + message.size() + 64);
    line += kDim;
    append_stamp(line, time);
    line += kReset;
    line += ' ';
    line += look.colour;
    append_level(line, look.name);
    line += kReset;
    line += ' ';
    line += kDim;
    line += target;
    line += ':';
    line += kReset;
    line += ' ';
    line += message;
    line += '\n';
    return;
  }
  // Without colours, the line goes in as one write at the end of `line`:
  // the stamp, the level right-aligned in five columns, the target, the
  // message.
  const Stamp stamp = stamp_of(time);
  const std::size_t pad = look.name.size() < 5 ? 5 - look.name.size() : 0;
  const std::size_t at = line.size();
  const std::size_t size = stamp.size() + 1 + pad + look.name.size() + 1 + target.size() + 2 + message.size() + 1;
  line.resize_and_overwrite(at + size, [&](char* d, std::size_t) {
    char* w = stamp.write(d + at);
    *w++ = ' ';
    std::memset(w, ' ', pad);
    w += pad;
    std::memcpy(w, look.name.data(), look.name.size());
    w += look.name.size();
    *w++ = ' ';
    std::memcpy(w, target.data(), target.size());
    w += target.size();
    *w++ = ':';
    *w++ = ' ';
    std::memcpy(w, message.data(), message.size());
    w += message.size();
    *w = '\n';
    return at + size;
  });
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time,
                        spdlog::level::level_enum level, std::string_view target,
                        std::string_view message, bool colours) {
  std::string line;
  append_line(line, time, level, target, message, colours);
  return line;
}

FdSink::FdSink(int fd, bool owned, bool colours, std::size_t queue_limit)
    : colours_(colours), queue_(fd, owned, colours, queue_limit) {}

void FdSink::flush() { (void)queue_.flush(kFlushWait); }

namespace {

constexpr std::size_t kHeldLimit = 16 * 1024;

// The lines a thread holds, and the sink they are for.
struct Held {
  bool holding = false;
  std::shared_ptr<FdSink> sink;
  std::string text;
  std::vector<std::function<void()>> deferred;  // lines not yet formatted, in order
};

Held& held() {
  thread_local Held h;
  return h;
}

// Formats and logs the lines deferred so far, in order. They come back
// through the sink, which finds the list empty then.
void log_deferred(Held& h) {
  if (h.deferred.empty()) return;
  std::vector<std::function<void()>> lines;
  lines.swap(h.deferred);
  for (auto& line : lines) line();
  lines.clear();
  if (h.deferred.empty()) h.deferred.swap(lines);  // keeps the capacity
}

}  // namespace

namespace detail {

bool holding() { return held().holding && sink_holds_lines(); }

void defer(std::function<void()> line) { held().deferred.push_back(std::move(line)); }

}  // namespace detail

HeldLines::HeldLines() { held().holding = true; }

HeldLines::~HeldLines() {
  flush();
  held().holding = false;
}

void HeldLines::flush() {
  Held& h = held();
  log_deferred(h);
  if (h.text.empty()) return;
  h.sink->queue_.push(h.text);
  h.text.clear();
  h.sink.reset();  // a replaced sink may close its descriptor
}

namespace {

std::terminate_handler g_next_terminate = nullptr;
std::atomic<bool> g_terminating{false};

[[noreturn]] void flush_then_terminate() {
  // Once: a terminate() from within the flush goes straight on.
  if (!g_terminating.exchange(true)) {
    try {
      HeldLines::flush();
      flush_output();
    } catch (...) {
    }
  }
  if (g_next_terminate != nullptr) g_next_terminate();
  std::abort();
}

}  // namespace

void flush_on_terminate() {
  static std::once_flag once;
  std::call_once(once, [] { g_next_terminate = std::set_terminate(flush_then_terminate); });
}

void FdSink::log(const spdlog::details::log_msg& msg) {
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  const std::string_view message(msg.payload.data(), msg.payload.size());
  Held& h = held();
  log_deferred(h);  // lines deferred before this one come first
  if (h.holding) {
    if (h.sink.get() != this) {
      HeldLines::flush();
      h.sink = weak_from_this().lock();  // none when not owned by a shared_ptr
    }
    if (h.sink) {
      append_line(h.text, msg.time, msg.level, target, message, colours_);
      if (msg.level >= spdlog::level::warn || h.text.size() > kHeldLimit) HeldLines::flush();
      return;
    }
  }
  thread_local std::string line;
  line.clear();
  append_line(line, msg.time, msg.level, target, message, colours_);
  queue_.push(line);
}

}  // namespace morlith::log
