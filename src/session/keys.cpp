/*
 * Works out the keys under which reasoning is remembered for a turn, by hashing a message's string
 * content and then its sorted tool-call ids through SipHash-1-3.
 */
#include "session/keys.hpp"

#include <algorithm>

#include "common/siphash.hpp"

namespace morlith {

uint64_t content_key(std::string_view text) { return siphash13_str(text); }

const std::string* text_content(const ChatMessage& message) {
  // Both an absent content and a non-string content, such as an array of parts, give nullptr, and
  // turn_key then hashes them as the empty text.
  if (!message.content || !message.content->is_string()) return nullptr;
  return message.content->get_ptr<const std::string*>();
}

std::vector<std::string> tool_call_ids(const ChatMessage& message) {
  std::vector<std::string> ids;
  if (!message.tool_calls) return ids;
  ids.reserve(message.tool_calls->size());
  for (const json::Value& call : *message.tool_calls) {
    if (!call.is_object()) continue;
    auto it = call.find("id");
    if (it != call.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

uint64_t turn_key(const ChatMessage& message) {
  SipHasher13 h;
  const std::string* text = text_content(message);
  h.write_str(text ? std::string_view(*text) : std::string_view());
  // An empty tool_calls array writes no ids, so its key equals the key of the same message without
  // tool_calls, which is content_key of its text.
  if (message.tool_calls) {
    std::vector<std::string> ids = tool_call_ids(message);
    // std::string compares through char_traits<char>, i.e. as unsigned
    // bytes, and a prefix sorts before its extensions.
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) h.write_str(id);
  }
  return h.finish();
}

}  // namespace morlith
