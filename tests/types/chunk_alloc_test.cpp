// The chunk decoder runs once per streamed event, so what it skips must
// cost no allocation: the count for a chunk full of members it does not
// read equals the count for the bare chunk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "types/chunk.hpp"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace morlith {
namespace {

std::size_t allocations_of(std::string_view text) {
  allocations = 0;
  counting = true;
  auto chunk = ChatStreamChunk::deserialize(text);
  counting = false;
  EXPECT_TRUE(chunk.has_value()) << (chunk ? "" : chunk.error().to_string());
  return allocations;
}

TEST(ChatStreamChunkDecode, SkippedMembersDoNotAllocate) {
  struct Case {
    std::string_view name;
    std::string bare;
    std::string padded;  // the same chunk with members that are skipped
  };
  const std::string long_text(200, 'x');
  const Case cases[] = {
      {"content delta", R"({"choices":[{"delta":{"content":"Hello"}}]})",
       R"({"id":"chatcmpl-0123456789abcdef0123456789abcdef","object":"chat.completion.chunk",)"
       R"("created":1712345678,"model":"some-very-long-upstream-model-name-2024-08-06",)"
       R"("system_fingerprint":"fp_0123456789","service_tier":"default",)"
       R"("choices":[{"index":0,"delta":{"content":"Hello","refusal":null,"reasoning":")" +
           long_text +
           R"(\n\"\u00e9\ud83d\ude00"},"logprobs":{"content":[{"token":"Hello","logprob":-0.25,)"
           R"("bytes":[72,101,108,108,111],"top_logprobs":[[[[{"a":[1.5e300,true,false,null]}]]]]}]},)"
           R"("finish_reason":null,"a_rather_long_member_name_that_is_not_read":{"nested":{"deeper":[]}}}],)"
           R"("usage":null,"obfuscation":")" +
           long_text + R"("})"},
      {"tool-call fragment", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})",
       R"({"id":"c","choices":[{"index":0,"delta":{"role":null,"tool_calls":[{"index":0,"type":"function",)"
       R"("extra_member_with_a_long_name":[")" +
           long_text + R"("],"function":{"arguments":"{","strict":false}}]}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t bare = allocations_of(c.bare);
    EXPECT_EQ(allocations_of(c.padded), bare);
    EXPECT_GT(bare, 0u);  // the counter sees the decoder's own allocations
  }
}

}  // namespace
}  // namespace morlith
