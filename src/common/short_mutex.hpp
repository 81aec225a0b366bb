// File: common/short_mutex.hpp
//
// A mutex for sections that last well under a microsecond and that every
// lane enters for each request (a queue step, a running sum). A lane that
// finds it held spins for a moment before it sleeps: the holder is almost
// always about to leave, and putting the waiter to sleep and waking it again
// costs far more than the section itself (two system calls and, on a virtual
// machine, an interrupt to the sleeping CPU). Built on glibc's adaptive
// mutex, which bounds the spin and then blocks as a plain mutex does.
//
// Example:
//   ShortMutex mu;
//   { std::lock_guard lock(mu); queue.push_back(std::move(key)); }
//
// Meets the standard's Lockable requirements; not recursive.
#pragma once

#include <pthread.h>

namespace morlith {

class ShortMutex {
 public:
  ShortMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~ShortMutex() { pthread_mutex_destroy(&mutex_); }
  ShortMutex(const ShortMutex&) = delete;
  ShortMutex& operator=(const ShortMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace morlith
