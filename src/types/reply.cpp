/*
 * Decodes an upstream chat-completion reply and its token usage from JSON. Each record pairs a
 * constant field list and shape with a deserialize method that hands json::decode_record a
 * callback. That callback gets the index of the member found and reads that member into the
 * output. ChatResponse::deserialize reads `choices` as an array of ChatChoice and `usage` through
 * ChatUsage, which reads its two breakdown records in turn. The reader keeps the first error,
 * which becomes the returned DecodeError.
 */
#include "types/reply.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"

namespace morlith {
namespace {

using json::read_optional;

constexpr std::string_view kTokenDetailsFields[] = {"reasoning_tokens"};
constexpr json::RecordShape kTokenDetailsShape{"TokenDetails", kTokenDetailsFields, 0, 0};

constexpr std::string_view kCachedDetailsFields[] = {"cached_tokens", "cache_write_tokens"};
constexpr json::RecordShape kCachedDetailsShape{"CachedTokenDetails", kCachedDetailsFields, 0, 0};

// The callback's index is a position in this array, so the case numbers in ChatUsage::deserialize
// must follow this order; reordering one means reordering the other.
constexpr std::string_view kUsageFields[] = {
    "prompt_tokens",           "completion_tokens",        "total_tokens",
    "completion_tokens_details", "prompt_cache_hit_tokens", "prompt_cache_miss_tokens",
    "prompt_tokens_details",
};
constexpr json::RecordShape kUsageShape{"ChatUsage", kUsageFields, 3, 0b111};

constexpr std::string_view kReplyChoiceFields[] = {"message"};
constexpr json::RecordShape kReplyChoiceShape{"ChatChoice", kReplyChoiceFields, 1, 1};

constexpr std::string_view kResponseFields[] = {"choices", "usage"};
constexpr json::RecordShape kResponseShape{"ChatResponse", kResponseFields, 1, 1};

}  // namespace

bool TokenDetails::deserialize(json::Reader& r, TokenDetails& out) {
  // The shape lists a single field, so the index is ignored.
  return json::decode_record(r, kTokenDetailsShape,
                             [&](std::size_t) { return json::read_optional_u32(r, out.reasoning_tokens); });
}

bool CachedTokenDetails::deserialize(json::Reader& r, CachedTokenDetails& out) {
  return json::decode_record(r, kCachedDetailsShape, [&](std::size_t i) {
    // Index 0 is `cached_tokens`; any other index can only be 1, `cache_write_tokens`.
    return json::read_optional_u32(r, i == 0 ? out.cached_tokens : out.cache_write_tokens);
  });
}

bool ChatUsage::deserialize(json::Reader& r, ChatUsage& u) {
  return json::decode_record(r, kUsageShape, [&](std::size_t i) -> bool {
    switch (i) {
      case 0: return r.read_u32(u.prompt_tokens);
      case 1: return r.read_u32(u.completion_tokens);
      case 2: return r.read_u32(u.total_tokens);
      case 3:
        return read_optional(r, u.completion_tokens_details,
                             [&](TokenDetails& d) { return TokenDetails::deserialize(r, d); });
      case 4: return json::read_optional_u32(r, u.prompt_cache_hit_tokens);
      case 5: return json::read_optional_u32(r, u.prompt_cache_miss_tokens);
      // Only index 6, `prompt_tokens_details`, the last of the seven fields, reaches here.
      default:
        return read_optional(r, u.prompt_tokens_details,
                             [&](CachedTokenDetails& d) { return CachedTokenDetails::deserialize(r, d); });
    }
  });
}

bool ChatChoice::deserialize(json::Reader& r, ChatChoice& out) {
  return json::decode_record(r, kReplyChoiceShape, [&](std::size_t) { return ChatMessage::decode(r, out.message); });
}

std::expected<ChatResponse, json::DecodeError> ChatResponse::deserialize(std::string_view body) {
  json::Reader r(body);
  ChatResponse reply;
  const bool ok = json::decode_record(r, kResponseShape, [&](std::size_t i) -> bool {
    if (i == 1) {
      return read_optional(r, reply.usage, [&](ChatUsage& u) { return ChatUsage::deserialize(r, u); });
    }
    // Choices are read in place into freshly appended elements, which keeps upstream order. A
    // failing choice leaves a partly filled element behind, but the whole reply is then discarded.
    if (!r.enter_array("a sequence")) return false;
    for (;;) {
      bool more;
      if (!r.array_next(more)) return false;
      if (!more) return true;
      if (!ChatChoice::deserialize(r, reply.choices.emplace_back())) return false;
    }
  });
  // finish() is checked as well, so text after the value fails. Both kinds of failure are reported
  // through r.error().
  if (!ok || !r.finish()) return std::unexpected(r.error());
  return reply;
}

}  // namespace morlith
