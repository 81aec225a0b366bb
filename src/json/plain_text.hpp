// File: json/plain_text.hpp
//
// The bytes a JSON string holds as they stand: ASCII from the space on,
// without '"' or '\\'. Every other byte needs a look of its own: a control
// character, a quote, a backslash, or a byte of a multi-byte sequence. The
// reader and the writer look for them 16 bytes at a time.
//
// Example:
//   const std::string_view s = R"(abc"d)";
//   plain_run(s.data(), s.data() + s.size());  // 3
#pragma once

#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morlith::json::detail {

constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

#if defined(__SSE2__)

// The bits of the bytes of `v` that need a look of their own. A signed
// compare puts the bytes from 0x80 on below the space with the control
// characters.
inline int odd_bytes(__m128i v) {
  const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return _mm_movemask_epi8(odd);
}

inline __m128i load128(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

#endif

// plain_run()
//
// The number of plain bytes from `p` on, before `end`.
inline std::size_t plain_run(const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  for (; end - q >= 16; q += 16) {
    if (const int odd = odd_bytes(load128(q)); odd != 0) {
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(odd));
    }
  }
#endif
  while (q < end && plain_byte(static_cast<unsigned char>(*q))) ++q;
  return static_cast<std::size_t>(q - p);
}

}  // namespace morlith::json::detail
