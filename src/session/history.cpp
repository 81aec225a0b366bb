#include "session/history.hpp"

#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

namespace morlith {

namespace {

using LongTexts = std::unordered_multimap<std::size_t, const std::string*>;

// Every string of at least `from` bytes in `v`, keys left out, by length.
void collect_long_texts(const json::Value& v, std::size_t from, LongTexts& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() >= from) out.emplace(s.size(), &s);
  } else if (v.is_structured()) {
    for (const json::Value& child : v) collect_long_texts(child, from, out);
  }
}

const std::string* find_text(const LongTexts& texts, const std::string& text) {
  auto [first, last] = texts.equal_range(text.size());
  for (auto it = first; it != last; ++it) {
    if (std::memcmp(it->second->data(), text.data(), text.size()) == 0) return it->second;
  }
  return nullptr;
}

}  // namespace

StoredHistory::StoredHistory(std::vector<ChatMessage> messages) : messages_(std::move(messages)) {}

StoredHistory::StoredHistory(std::vector<ChatMessage> messages, SharedItems items)
    : messages_(std::move(messages)) {
  if (!items) return;
  LongTexts texts;
  for (const ChatMessage& m : messages_) {
    if (m.content && m.content->is_string() && m.content->get_ref<const std::string&>().size() >= kShareFrom) {
      // Only walk the items when some message could share a text.
      for (const json::Value& item : *items) collect_long_texts(item, kShareFrom, texts);
      break;
    }
  }
  if (texts.empty()) return;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    std::optional<json::Value>& content = messages_[i].content;
    if (!content || !content->is_string()) continue;
    const std::string& text = content->get_ref<const std::string&>();
    if (text.size() < kShareFrom) continue;
    if (const std::string* same = find_text(texts, text)) {
      shared_.push_back({i, same});
      content.reset();
    }
  }
  if (!shared_.empty()) items_ = std::move(items);
}

std::vector<ChatMessage> StoredHistory::messages() const {
  std::vector<ChatMessage> out = messages_;
  for (const SharedText& s : shared_) out[s.message].content = json::Value(*s.text);
  return out;
}

}  // namespace morlith
