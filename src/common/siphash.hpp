// siphash.hpp
//
// SipHash-1-3 with both key halves zero: the 64-bit hash behind every stable
// key of the gateway (request-cache keys, remembered-reasoning keys, the ids
// of file-search items). The same input gives the same value in every
// process and on every machine.
//
// A string is fed as its bytes followed by one 0xFF byte (`write_str`), so
// that ("ab", "c") and ("a", "bc") hash differently; raw bytes are fed with
// `write`, numbers as 8 little-endian bytes with `write_u64_le`.
//
// Example:
//   SipHasher13 h;
//   h.write_str("abc");
//   h.write_u64_le(0);
//   uint64_t key = h.finish();
//   assert(siphash13_str("abc") == 0xef09e0f4895a251d);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morlith {

// SipHasher13
//
// A streaming hasher: feeding bytes in several pieces gives the same value as
// feeding them at once. `finish()` does not change the state, so more bytes
// may follow and `finish()` may be called again. Not thread-safe: one hasher
// per thread (they are cheap to make).
class SipHasher13 {
 public:
  SipHasher13() = default;

  // write()
  //
  // Feeds raw bytes.
  void write(std::string_view bytes);

  // write_str()
  //
  // Feeds the bytes of `s` and then one 0xFF byte.
  void write_str(std::string_view s);

  // write_u64_le()
  //
  // Feeds `v` as 8 bytes, least significant first.
  void write_u64_le(uint64_t v);

  // finish()
  //
  // Returns the hash of everything fed so far.
  [[nodiscard]] uint64_t finish() const;

 private:
  void compress_block(uint64_t m);

  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;        // bytes not yet forming a whole 8-byte word
  size_t ntail_ = 0;         // how many bytes `tail_` holds (0..7)
  uint64_t length_ = 0;      // total bytes fed
};

// siphash13_str()
//
// The hash of the bytes of `s` followed by 0xFF (one `write_str`).
// Example: siphash13_str("") == 0x30406ea523c53def.
[[nodiscard]] uint64_t siphash13_str(std::string_view s);

}  // namespace morlith
