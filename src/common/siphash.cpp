/*
 * Implements the streaming SipHasher13: write() gathers bytes into 8-byte little-endian words,
 * passes each whole word through compress_block, and keeps up to 7 leftover bytes in tail_.
 * finish() works on copies of the four state words, so it can be called again and more bytes may
 * follow; it mixes in the tail together with the low byte of the total length.
 */
#include "common/siphash.hpp"

namespace morlith {
namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Builds the word little-endian whatever the host byte order, p[0] lowest: bytes 01 02 … 08 give
// 0x0807060504030201.
inline uint64_t load_le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void SipHasher13::compress_block(uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  length_ += n;

  // Complete a pending partial word first.
  while (ntail_ != 0 && n != 0) {
    tail_ |= uint64_t{*p} << (8 * ntail_);
    ++p;
    --n;
    if (++ntail_ == 8) {
      compress_block(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (n >= 8) {
    compress_block(load_le(p));
    p += 8;
    n -= 8;
  }
  // Here either n == 0 or the tail is empty (ntail_ == 0).
  for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * (ntail_ + i));
  // If n is nonzero here, ntail_ was 0, so the leftover bytes fill positions 0..n-1 and ntail_
  // stays below 8.
  ntail_ += n;
}

void SipHasher13::write_str(std::string_view s) {
  write(s);
  write(std::string_view("\xff", 1));
}

void SipHasher13::write_u64_le(uint64_t v) {
  unsigned char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(v >> (8 * i));
  write(std::string_view(reinterpret_cast<const char*>(buf), 8));
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Only the low 8 bits of the length count: after 300 bytes, the top byte is 44.
  const uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13_str(std::string_view s) {
  SipHasher13 h;
  h.write_str(s);
  return h.finish();
}

}  // namespace morlith
