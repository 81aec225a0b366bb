// File: log/output_queue.hpp
//
// OutputQueue: whole log lines on their way to a file descriptor, written
// by one thread of its own, so that a thread that logs never waits for the
// output. A paused terminal (Ctrl+S), a full pipe on standard output or a
// slow disk holds up only that thread: the lines wait in the queue, up to
// its limit in bytes; what comes on top of a full queue is dropped and
// counted. Once the output takes lines again, the count follows the lines
// that were queued before the drop, as one WARN line of the target
// "morlith::log":
//   2026-01-31T09:15:02.123456Z  WARN morlith::log: 152 log lines dropped: the output was blocked
//
// The queue is two buffers: the loggers append to one while the thread
// writes the other, then they swap. Handing over text costs one copy into
// the buffer, which keeps its capacity, and a wake-up only when the thread
// sleeps; a batch handed over as one piece is written with one write()
// unless the queue has collected more by then.
//
// Example:
//   OutputQueue queue(STDOUT_FILENO, false, false);
//   queue.push("2026-01-31T09:15:02.123456Z  INFO morlith: listening\n");
//   queue.flush(std::chrono::seconds(2));  // written, or two seconds passed
//
// The destructor writes what is queued (waiting at most kCloseWait for the
// output), ends the thread and closes the descriptor when `owned`; when the
// output stays blocked, the thread is left to finish the write on its own.
//
// Thread safety: push(), flush() and dropped() may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

namespace morlith::log {

class OutputQueue {
 public:
  // The bytes queued at most before lines are dropped.
  static constexpr std::size_t kDefaultLimit = 1024 * 1024;
  // How long the destructor waits for queued lines to be written.
  static constexpr std::chrono::seconds kCloseWait{2};

  // OutputQueue()
  //
  // Starts the writing thread for `fd`. `colours` applies to the line that
  // counts dropped lines. `limit`: the queued bytes at most; text handed
  // over while nothing is queued is always taken, however long.
  OutputQueue(int fd, bool owned, bool colours, std::size_t limit = kDefaultLimit);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // push()
  //
  // Queues `text`, one or more complete lines each ending in '\n', to be
  // written in one piece; never waits for the output. When the queue cannot
  // take it without going over its limit, the text is dropped and its lines
  // are counted.
  void push(std::string_view text);

  // flush()
  //
  // Waits until everything pushed before the call is written (or failed to
  // write), or until `wait` has passed. True when it was written.
  bool flush(std::chrono::milliseconds wait);

  // dropped()
  //
  // The number of lines dropped since the queue was made.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive us
  std::thread thread_;
};

}  // namespace morlith::log
