/*
 * Stores a conversation's messages while holding long string contents only once when they also
 * appear in shared items. Such a message's content is cleared and replaced by a pointer into the
 * items, which the history keeps referenced in items_. messages() puts the texts back. The merging
 * constructor carries both the messages and those pointers into a combined history.
 */
#include "session/history.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace morlith {

namespace {

using LongTexts = std::unordered_multimap<std::size_t, const std::string*>;

// Every string of at least `from` bytes in `v`, keys left out, by length.
void collect_long_texts(const json::Value& v, std::size_t from, LongTexts& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The multimap is keyed by length, so find_text() compares bytes only against strings of the
    // same size.
    if (s.size() >= from) out.emplace(s.size(), &s);
  } else if (v.is_structured()) {
    for (const json::Value& child : v) collect_long_texts(child, from, out);
  }
}

// The content of `m` when it is a text long enough to share, else null.
const std::string* long_content(const ChatMessage& m) {
  if (!m.content || !m.content->is_string()) return nullptr;
  const auto& text = m.content->get_ref<const std::string&>();
  return text.size() >= StoredHistory::kShareFrom ? &text : nullptr;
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
  // Only walk the items when some message could share a text.
  const auto shares = [](const ChatMessage& m) { return long_content(m) != nullptr; };
  if (!items || std::none_of(messages_.begin(), messages_.end(), shares)) return;
  LongTexts texts;
  if (const std::string* text = items->text(); text && text->size() >= kShareFrom) texts.emplace(text->size(), text);
  for (const json::Value& item : items->held()) collect_long_texts(item, kShareFrom, texts);
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const std::string* text = long_content(messages_[i]);
    if (!text) continue;
    if (const std::string* same = find_text(texts, *text)) {
      shared_.push_back({i, same});
      // The content is dropped only after a byte-equal match, and messages() restores it from the
      // pointer recorded for index i.
      messages_[i].content.reset();
    }
  }
  // The items are kept only when at least one message points into them, which keeps those pointers
  // valid.
  if (!shared_.empty()) items_.push_back(std::move(items));
}

StoredHistory::StoredHistory(const StoredHistory& before, const StoredHistory& turn,
                             const std::vector<std::size_t>& left_out)
    : messages_(before.messages_), items_(before.items_), shared_(before.shared_) {
  // Where each message of `turn` goes, if it goes.
  constexpr std::size_t kOut = static_cast<std::size_t>(-1);
  std::vector<std::size_t> at(turn.messages_.size());
  auto out = left_out.begin();
  for (std::size_t i = 0; i < turn.messages_.size(); ++i) {
    while (out != left_out.end() && *out < i) ++out;
    if (out != left_out.end() && *out == i) {
      at[i] = kOut;
      continue;
    }
    // Turn messages are appended after those of before, so before's shared indexes stay valid.
    // Each kept turn message's new index is recorded in at.
    at[i] = messages_.size();
    messages_.push_back(turn.messages_[i]);
  }
  bool shares = false;
  for (const SharedText& s : turn.shared_) {
    if (at[s.message] == kOut) continue;
    shared_.push_back({at[s.message], s.text});
    shares = true;
  }
  if (!shares) return;
  for (const SharedItems& items : turn.items_) {
    // Items are added once each, compared with ==, so merged histories do not repeat them.
    if (std::find(items_.begin(), items_.end(), items) == items_.end()) items_.push_back(items);
  }
}

std::vector<ChatMessage> StoredHistory::messages() const {
  std::vector<ChatMessage> out = messages_;
  for (const SharedText& s : shared_) out[s.message].content = json::Value(*s.text);
  return out;
}

}  // namespace morlith
