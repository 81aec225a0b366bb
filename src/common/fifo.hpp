// File: common/fifo.hpp
//
// Fifo: a first-in, first-out queue over a vector. A std::deque holds a
// 512-byte block and its map even when empty; an open event stream keeps a
// few queues for its whole life, so these hold nothing until the first push
// and keep their capacity once drained.
//
// Example:
//   Fifo<std::string> q;
//   q.push_back("a");
//   q.push_back("b");
//   std::string a = q.take_front();  // "a"; "b" is left
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace morlith {

template <class T>
class Fifo {
 public:
  [[nodiscard]] bool empty() const { return head_ == items_.size(); }

  void push_back(T value) {
    if (head_ > 0 && head_ * 2 >= items_.size()) {
      // Taken items at the front go before the vector would grow.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(value));
  }

  // Removes and returns the oldest item; the queue must not be empty.
  T take_front() {
    T value = std::move(items_[head_++]);
    if (empty()) clear();
    return value;
  }

  void clear() {
    items_.clear();
    head_ = 0;
  }

  [[nodiscard]] auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  [[nodiscard]] auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;  // items before it have been taken
};

}  // namespace morlith
