/*
 * Decodes a create-response request body into ResponsesRequest. decode() wraps decode_from(),
 * which sends each field index to a reader helper: optional scalars go through read_optional,
 * `input` is either a string or a list, `reasoning` is its own two-field record, and `tools` goes
 * through RequestTools::decode. RequestTools keeps its decoded list in an immutable Shared block
 * behind a shared pointer, so copies share it. text() and chat_form() each compute their derived
 * form once per block under a once_flag. RequestTools::decode also remembers, per thread, the last
 * four array texts it decoded, and reuses the block when the same text comes again at the same
 * nesting depth.
 */
#include "types/request.hpp"

#include <algorithm>
#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace morlith {
namespace {

using json::read_optional;
using json::Reader;

bool read_f64(Reader& r, std::optional<double>& out) {
  return read_optional(r, out, [&](double& v) { return r.read_f64(v); });
}
bool read_flag(Reader& r, std::optional<bool>& out) {
  return read_optional(r, out, [&](bool& v) { return r.read_bool(v); });
}
bool read_untyped(Reader& r, std::optional<json::Value>& out) {
  return read_optional(r, out, [&](json::Value& v) { return r.read_value(v); });
}

bool read_input(Reader& r, ResponsesInput& out) {
  const char c = r.peek();
  // The first character picks the variant: a quote gives alternative 0 (text) and a bracket gives
  // alternative 1 (items). emplace resets the chosen alternative before the reader fills it.
  if (c == '"') return r.read_string(out.value.emplace<0>());
  if (c == '[') return r.read_values(out.value.emplace<1>());
  // Neither form: the value is still read whole before the failure.
  json::Value ignored;
  if (!r.read_value(ignored)) return false;
  return r.fail_custom("data did not match any variant of untagged enum ResponsesInput");
}

constexpr std::string_view kReasoningFields[] = {"effort", "summary"};
constexpr json::RecordShape kReasoningShape{"ReasoningConfig", kReasoningFields, 0, 0};

bool read_reasoning(Reader& r, ReasoningConfig& out) {
  return json::decode_record(r, kReasoningShape, [&](std::size_t i) {
    // Index 0 is `effort` and the only other index, 1, is `summary`.
    return json::read_optional_string(r, i == 0 ? out.effort : out.summary);
  });
}

constexpr std::string_view kFields[] = {
    "model",          "input",           "previous_response_id",
    "tools",          "stream",          "temperature",
    "top_p",          "max_output_tokens", "system",
    "instructions",   "reasoning",       "tool_choice",
    "store",          "metadata",        "truncation",
    "background",     "conversation",    "include",
    "include_obfuscation", "max_tool_calls", "parallel_tool_calls",
    "prompt",         "prompt_cache_key", "prompt_cache_retention",
    "safety_identifier", "service_tier", "stream_options",
    "text",           "top_logprobs",    "user",
};
constexpr json::RecordShape kShape{"ResponsesRequest", kFields, 1, 1};

}  // namespace

RequestTools::RequestTools(std::vector<json::Value> values) {
  auto shared = std::make_shared<Shared>();
  shared->values = std::move(values);
  shared_ = std::move(shared);
}

const std::vector<json::Value>& RequestTools::values() const noexcept {
  // Default-constructed tools have no block. A static empty list gives callers a reference that
  // stays valid.
  static const std::vector<json::Value> kNone;
  return shared_ ? shared_->values : kNone;
}

const std::string& RequestTools::text(
    const std::function<std::string(const std::vector<json::Value>&)>& write) const {
  // With no block this returns the fixed "[]" text and never calls `write`.
  static const std::string kNone = "[]";
  if (!shared_) return kNone;
  // Concurrent callers sharing a block wait for a single `write`. Later calls return the stored
  // text, so a different `write` passed later is never called.
  std::call_once(shared_->text_once, [&] { shared_->text = write(shared_->values); });
  return shared_->text;
}

std::vector<ChatTool> RequestTools::chat_form(
    const std::function<std::vector<ChatTool>(const std::vector<json::Value>&)>& convert) const {
  // With no block nothing is cached, and `convert` runs on the empty list at every call.
  if (!shared_) return convert(values());
  std::call_once(shared_->chat_once, [&] { shared_->chat = convert(shared_->values); });
  return shared_->chat;
}

bool RequestTools::decode(Reader& r, RequestTools& out) {
  // The lists this thread decoded lately, the latest first, by their text
  // and the nesting still allowed where it stood. A long list is not kept.
  struct Seen {
    std::string text;
    int depth_left;
    std::shared_ptr<const Shared> shared;
  };
  // At most four texts are kept per thread, and texts longer than 256 KiB are never stored; this
  // bounds what each thread holds.
  constexpr std::size_t kKept = 4;
  constexpr std::size_t kLongest = 256 * 1024;
  // Being thread_local, the list needs no lock, and reuse only happens within one thread.
  thread_local std::vector<Seen> seen;

  std::vector<json::Value> values;
  // Only array texts are cached. Anything else goes straight to read_values, which accepts it or
  // reports its own error.
  if (r.peek() != '[') {
    if (!r.read_values(values)) return false;  // the reader's own message
    out = RequestTools(std::move(values));
    return true;
  }
  const std::size_t start = r.offset();
  const int depth_left = r.depth_left();
  // A copy of the reader skips the value to measure its text without building any values. `r`
  // stays where it is unless a cached list is reused.
  Reader probe = r;
  // If skipping fails (malformed text) or the text is too long, `whole` is false, and the full
  // read below reports any error.
  const bool whole = probe.skip_value() && probe.offset() - start <= kLongest;
  const std::string_view text = whole ? r.text().substr(start, probe.offset() - start) : std::string_view();
  if (whole) {
    for (auto it = seen.begin(); it != seen.end(); ++it) {
      // The nesting depth is compared too: the same text at another depth could fail against the
      // nesting limit where the cached read succeeded.
      if (it->depth_left != depth_left || it->text != text) continue;
      // Rotating the hit to the front keeps the list latest-first, so pop_back below always drops
      // the least recently used entry.
      std::rotate(seen.begin(), it, it + 1);
      out.shared_ = seen.front().shared;
      // Adopting the probe moves `r` past the tools exactly as a full read would.
      r = std::move(probe);
      return true;
    }
  }
  if (!r.read_values(values)) return false;
  out = RequestTools(std::move(values));
  if (whole) {
    // A full list drops its oldest entry before the new text goes in at the front.
    if (seen.size() == kKept) seen.pop_back();
    seen.insert(seen.begin(), Seen{std::string(text), depth_left, out.shared_});
  }
  return true;
}

bool ResponsesRequest::decode_from(Reader& r, ResponsesRequest& q) {
  // Case numbers are positions in kFields. The default branch receives index 29, `user`.
  return json::decode_record(r, kShape, [&](std::size_t i) -> bool {
    switch (i) {
      case 0: return r.read_string(q.model);
      case 1: return read_input(r, q.input);
      case 2: return json::read_optional_string(r, q.previous_response_id);
      case 3: return RequestTools::decode(r, q.tools);
      case 4: return r.read_bool(q.stream);
      case 5: return read_f64(r, q.temperature);
      case 6: return read_f64(r, q.top_p);
      case 7: return json::read_optional_u32(r, q.max_output_tokens);
      case 8: return json::read_optional_string(r, q.system);
      case 9: return json::read_optional_string(r, q.instructions);
      case 10:
        return read_optional(r, q.reasoning, [&](ReasoningConfig& v) { return read_reasoning(r, v); });
      case 11: return read_untyped(r, q.tool_choice);
      case 12: return read_flag(r, q.store);
      case 13:
        return read_optional(r, q.metadata,
                             [&](std::map<std::string, std::string>& m) { return r.read_string_map(m); });
      case 14: return json::read_optional_string(r, q.truncation);
      case 15: return read_flag(r, q.background);
      case 16: return read_untyped(r, q.conversation);
      case 17:
        return read_optional(r, q.include, [&](std::vector<std::string>& v) { return r.read_strings(v); });
      case 18: return read_flag(r, q.include_obfuscation);
      case 19: return json::read_optional_u32(r, q.max_tool_calls);
      case 20: return read_flag(r, q.parallel_tool_calls);
      case 21: return read_untyped(r, q.prompt);
      case 22: return json::read_optional_string(r, q.prompt_cache_key);
      case 23: return json::read_optional_string(r, q.prompt_cache_retention);
      case 24: return json::read_optional_string(r, q.safety_identifier);
      case 25: return json::read_optional_string(r, q.service_tier);
      case 26: return read_untyped(r, q.stream_options);
      case 27: return read_untyped(r, q.text);
      case 28: return json::read_optional_u32(r, q.top_logprobs);
      default: return json::read_optional_string(r, q.user);
    }
  });
}

std::expected<ResponsesRequest, json::DecodeError> ResponsesRequest::decode(std::string_view body) {
  Reader r(body);
  ResponsesRequest q;
  // finish() rejects text after the request value. Either failure is reported as the reader's
  // error.
  if (!decode_from(r, q) || !r.finish()) return std::unexpected(r.error());
  return q;
}

}  // namespace morlith
