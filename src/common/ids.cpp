#include "common/ids.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace morlith {
namespace {

// Bumped in the child after fork(), so that no thread of the child hands
// out bytes that its parent already had in its buffer.
std::atomic<unsigned> g_fork_generation{0};
std::once_flag g_atfork_once;

void fill_from_kernel(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got > 0) {
      out += got;
      n -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No getrandom(2): the kernel's pool through the library.
      std::random_device rd;
      for (; n > 0; --n) *out++ = static_cast<unsigned char>(rd());
    }
  }
}

// Random bytes drawn from the kernel a few kilobytes at a time per thread;
// a byte handed out is wiped from the buffer.
void random_bytes(unsigned char* out, std::size_t n) {
  struct Pool {
    unsigned char bytes[4096];
    std::size_t used = sizeof bytes;
    unsigned generation = 0;
  };
  std::call_once(g_atfork_once, [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  thread_local Pool pool;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    pool.generation = generation;
    pool.used = sizeof pool.bytes;
  }
  if (sizeof pool.bytes - pool.used < n) {
    fill_from_kernel(pool.bytes, sizeof pool.bytes);
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, n);
  std::memset(pool.bytes + pool.used, 0, n);
  pool.used += n;
}

}  // namespace

namespace {

// Writes the 32 hex digits of a random version-4 UUID at `out`.
void write_uuid_v4_hex(char* out) {
  unsigned char raw[16];
  random_bytes(raw, sizeof raw);
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[raw[i] >> 4];
    out[2 * i + 1] = kDigits[raw[i] & 0x0f];
  }
}

}  // namespace

std::string uuid_v4_hex() {
  std::string out(32, '0');
  write_uuid_v4_hex(out.data());
  return out;
}

std::string new_id(std::string_view prefix) {
  std::string out(prefix.size() + 32, '0');
  prefix.copy(out.data(), prefix.size());
  write_uuid_v4_hex(out.data() + prefix.size());
  return out;
}

}  // namespace morlith
