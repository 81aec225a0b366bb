// The log's writing thread and the two buffers it shares with the loggers.

#include "log/output_queue.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/setup.hpp"

namespace morlith::log {

struct OutputQueue::State {
  State(int fd, bool owned, bool colours, std::size_t limit)
      : fd(fd), owned(owned), colours(colours), limit(limit) {}

  const int fd;
  const bool owned;
  const bool colours;
  const std::size_t limit;

  std::mutex mutex;
  std::condition_variable work;     // the thread waits here for text
  std::condition_variable written;  // flush() and the destructor wait here
  std::string pending;              // what the loggers hand over
  std::uint64_t dropped_since = 0;  // lines dropped since the thread last took `pending`
  std::uint64_t dropped_total = 0;
  std::uint64_t pushed = 0;   // hand-overs so far, taken or dropped
  std::uint64_t done = 0;     // hand-overs written (or failed) so far
  bool sleeping = false;      // the thread waits on `work`
  bool closing = false;
  bool finished = false;      // the thread has written its last and closed

  // Writes `text` whole; an error loses the rest of it.
  void write_all(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The writing thread: takes what is pending, writes it without the lock,
  // and again, until closing with nothing left.
  static void run(const std::shared_ptr<State>& self) {
    State& s = *self;
    std::string writing;
    std::unique_lock lock(s.mutex);
    for (;;) {
      while (s.pending.empty() && s.dropped_since == 0 && !s.closing) {
        s.sleeping = true;
        s.work.wait(lock);
        s.sleeping = false;
      }
      if (s.pending.empty() && s.dropped_since == 0) break;  // closing
      writing.swap(s.pending);
      const std::uint64_t dropped = std::exchange(s.dropped_since, 0);
      const std::uint64_t taken = s.pushed;
      lock.unlock();
      if (dropped > 0) {
        // The dropped lines came after everything taken here.
        writing += format_line(std::chrono::system_clock::now(), spdlog::level::warn, "morlith::log",
                               fmt::format("{} log lines dropped: the output was blocked", dropped),
                               s.colours);
      }
      s.write_all(writing);
      writing.clear();
      if (writing.capacity() > 2 * s.limit) std::string().swap(writing);  // after a very long batch
      lock.lock();
      s.done = taken;
      s.written.notify_all();
    }
    if (s.owned) ::close(s.fd);
    s.finished = true;
    s.written.notify_all();
  }
};

OutputQueue::OutputQueue(int fd, bool owned, bool colours, std::size_t limit)
    : state_(std::make_shared<State>(fd, owned, colours, limit)),
      thread_([state = state_] { State::run(state); }) {}

OutputQueue::~OutputQueue() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_one();
  const bool finished = state_->written.wait_for(lock, kCloseWait, [this] { return state_->finished; });
  lock.unlock();
  // A thread still blocked in write() keeps its share of the state and ends
  // once the output takes its text (or the process ends).
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void OutputQueue::push(std::string_view text) {
  State& s = *state_;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    ++s.pushed;
    // Once lines are dropped, so is everything else until the thread takes
    // what is pending: the count then follows exactly the lines before it.
    if (s.dropped_since > 0 || (!s.pending.empty() && s.pending.size() + text.size() > s.limit)) {
      const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
      s.dropped_since += lines;
      s.dropped_total += lines;
      return;
    }
    s.pending.append(text);
    wake = s.sleeping;
  }
  if (wake) s.work.notify_one();
}

bool OutputQueue::flush(std::chrono::milliseconds wait) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.pushed;
  return s.written.wait_for(lock, wait, [&] { return s.done >= target || s.finished; });
}

std::uint64_t OutputQueue::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_total;
}

}  // namespace morlith::log
