/*
 * Decodes one streamed chunk in a single pass over the reader. ChatStreamChunk::deserialize reads
 * the top record, which calls down through the choice, delta, tool-call and function readers. Each
 * reader is a decode_record call whose callback reads the field at a given index straight into the
 * record. read_list fills a vector one element at a time, and read_arguments also accepts
 * arguments sent as a JSON value. The first reader that returns false stops the whole chain, and
 * the top call returns the error the reader holds.
 */
#include "types/chunk.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

using json::read_optional;

// Each list's order is the index its decoder below switches on.
constexpr std::string_view kFunctionFields[] = {"name", "arguments"};
constexpr json::RecordShape kFunctionShape{"DeltaFunction", kFunctionFields, 0, 0};

constexpr std::string_view kToolCallFields[] = {"index", "id", "function"};
constexpr json::RecordShape kToolCallShape{"DeltaToolCall", kToolCallFields, 1, 0b001};

constexpr std::string_view kDeltaFields[] = {"role", "content", "reasoning_content", "tool_calls"};
constexpr json::RecordShape kDeltaShape{"ChatDelta", kDeltaFields, 2, 0};

constexpr std::string_view kChoiceFields[] = {"delta", "finish_reason"};
constexpr json::RecordShape kChoiceShape{"ChatStreamChoice", kChoiceFields, 2, 0b01};

constexpr std::string_view kChunkFields[] = {"choices", "usage"};
constexpr json::RecordShape kChunkShape{"ChatStreamChunk", kChunkFields, 1, 0b01};

// Reads a JSON array whose elements are records read by `element`.
template <class T, class F>
bool read_list(json::Reader& r, std::vector<T>& out, F&& element) {
  if (!r.enter_array("a sequence")) return false;
  for (;;) {
    bool more;
    if (!r.array_next(more)) return false;
    if (!more) return true;
    // The element is built in place before it is read, so a failed read leaves a partly filled
    // element at the end of out; the whole chunk fails anyway.
    if (!element(out.emplace_back())) return false;
  }
}

// A piece of the arguments: a string as it is, null as none. Some servers
// send the arguments as the JSON object itself rather than its text: any
// other JSON value is taken as its compact JSON text.
bool read_arguments(json::Reader& r, std::optional<std::string>& out) {
  const char next = r.peek();
  // One peeked character picks the path: a quote or the n of null goes to the optional-string
  // reader. Anything else, such as {"a":1}, is read as a tree and kept as the text {"a":1}.
  if (next == '"' || next == 'n') return json::read_optional_string(r, out);
  json::Value value;
  if (!r.read_value(value)) return false;
  out = json::to_string(value);
  return true;
}

}  // namespace

bool DeltaFunction::deserialize(json::Reader& r, DeltaFunction& f) {
  return json::decode_record(r, kFunctionShape, [&](std::size_t i) {
    return i == 0 ? json::read_optional_string(r, f.name) : read_arguments(r, f.arguments);
  });
}

bool DeltaToolCall::deserialize(json::Reader& r, DeltaToolCall& c) {
  return json::decode_record(r, kToolCallShape, [&](std::size_t i) -> bool {
    switch (i) {
      case 0: {
        std::size_t index;
        // Reading into a size_t makes negative or fractional indexes fail with the reader's usize
        // messages before the value is widened into the uint64_t member.
        if (!r.read_usize(index)) return false;
        c.index = index;
        return true;
      }
      case 1: return json::read_optional_string(r, c.id);
      default:
        return read_optional(r, c.function, [&](DeltaFunction& f) { return DeltaFunction::deserialize(r, f); });
    }
  });
}

bool ChatDelta::deserialize(json::Reader& r, ChatDelta& d) {
  return json::decode_record(r, kDeltaShape, [&](std::size_t i) -> bool {
    switch (i) {
      case 0: return json::read_optional_string(r, d.role);
      case 1: return json::read_optional_string(r, d.content);
      case 2: return json::read_optional_string(r, d.reasoning_content);
      default:
        return read_optional(r, d.tool_calls, [&](std::vector<DeltaToolCall>& calls) {
          return read_list(r, calls, [&](DeltaToolCall& c) { return DeltaToolCall::deserialize(r, c); });
        });
    }
  });
}

bool ChatStreamChoice::deserialize(json::Reader& r, ChatStreamChoice& c) {
  return json::decode_record(r, kChoiceShape, [&](std::size_t i) {
    return i == 0 ? ChatDelta::deserialize(r, c.delta) : json::read_optional_string(r, c.finish_reason);
  });
}

std::expected<ChatStreamChunk, json::DecodeError> ChatStreamChunk::deserialize(std::string_view data) {
  json::Reader r(data);
  ChatStreamChunk chunk;
  const bool ok = json::decode_record(r, kChunkShape, [&](std::size_t i) -> bool {
    if (i == 0) {
      return read_list(r, chunk.choices, [&](ChatStreamChoice& c) { return ChatStreamChoice::deserialize(r, c); });
    }
    return read_optional(r, chunk.usage, [&](ChatUsage& u) { return ChatUsage::deserialize(r, u); });
  });
  // finish() also fails on anything after the value, so a chunk with trailing text is rejected
  // rather than cut short.
  if (!ok || !r.finish()) return std::unexpected(r.error());
  return chunk;
}

}  // namespace morlith
