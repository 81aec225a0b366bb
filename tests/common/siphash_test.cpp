/*
 * Checks SipHasher13, a streaming SipHash-1-3, against fixed results for sequences of writes. It
 * then checks three properties: raw writes may be split anywhere, finish may be called again
 * without ending the stream, and write_str makes the cut between strings count. siphash13_str must
 * agree with a hasher fed a single write_str.
 */
#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morlith {
namespace {

TEST(SipHash13, KnownKeys) {
  struct Case {
    const char* name;
    // Each case feeds its pieces in order, and the expected value holds only for that exact
    // sequence of calls.
    void (*feed)(SipHasher13&);
    uint64_t want;
  };
  const Case cases[] = {
      {"content key of abc", [](SipHasher13& h) { h.write_str("abc"); }, 0xef09e0f4895a251dULL},
      {"content key of the empty text", [](SipHasher13& h) { h.write_str(""); },
       0x30406ea523c53def},
      {"turn key of abc with ids a, b",
       [](SipHasher13& h) {
         h.write_str("abc");
         h.write_str("a");
         h.write_str("b");
       },
       0x4f28a1c1b14bf5f6},
      {"file-search item id",
       [](SipHasher13& h) {
         h.write_str("apple");
         h.write_u64_le(0);
         h.write_str(
             R"({"chunk_id":"file_a:0","end_char":18,"file_id":"file_a","filename":"a.txt",)"
             R"("score":4.747,"snippet":"apple banana apple","start_char":0})");
       },
       0x00ce2ae0d9a964e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipHasher13 h;
    c.feed(h);
    EXPECT_EQ(h.finish(), c.want);
  }
  EXPECT_EQ(siphash13_str("abc"), 0xef09e0f4895a251dULL);
  EXPECT_EQ(siphash13_str(""), 0x30406ea523c53defULL);
}

// Reference SipHash-1-3 vectors with key 00..0f are not ours (our key is
// zero), so the streaming property is checked against the one-shot hash.
TEST(SipHash13, SplittingTheInputDoesNotChangeTheHash) {
  std::string text;
  // A fixed pattern of 100 bytes; the cast wraps values that do not fit in char.
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  SipHasher13 whole;
  whole.write(text);
  const uint64_t want = whole.finish();
  // The split points sit around the 8-byte words the hash consumes, so bytes held over between
  // writes are tested on both sides of a word boundary.
  for (size_t first : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 99, 100}) {
    for (size_t second : {0, 1, 3, 8, 13}) {
      SCOPED_TRACE(testing::Message() << first << "+" << second);
      // Skips pairs whose first two pieces would run past the 100 bytes.
      if (first + second > text.size()) continue;
      SipHasher13 h;
      h.write(std::string_view(text).substr(0, first));
      h.write(std::string_view(text).substr(first, second));
      h.write(std::string_view(text).substr(first + second));
      EXPECT_EQ(h.finish(), want);
    }
  }
}

TEST(SipHash13, FinishLeavesTheStateUsable) {
  SipHasher13 h;
  h.write_str("abc");
  EXPECT_EQ(h.finish(), h.finish());
  h.write_str("a");
  h.write_str("b");
  // This is the same value as the case that feeds "abc", "a", "b" in one go, so the earlier finish
  // calls left no trace in the state.
  EXPECT_EQ(h.finish(), 0x4f28a1c1b14bf5f6ULL);
}

TEST(SipHash13, StringBoundariesMatter) {
  SipHasher13 a, b;
  a.write_str("ab");
  a.write_str("c");
  b.write_str("a");
  b.write_str("bc");
  // Unlike write, write_str makes the cut between strings part of the hash, so equal
  // concatenations still differ.
  EXPECT_NE(a.finish(), b.finish());
}

}  // namespace
}  // namespace morlith
