// File: session/history.hpp
//
// StoredHistory: a chat history as the session store holds it.
//
// The history of a stored response repeats the request's text: the user's
// message and each tool output reach the upstream as the same bytes that
// the response's stored input items hold. A long text (kShareFrom bytes or
// more) that a message's content repeats byte for byte from a string
// anywhere in the items is held once, by the items: the history keeps the
// items alive and points into them. Reading the history back gives the
// messages whole. A history made of another one and a turn's messages
// (a turn added to a conversation that changed while it ran) keeps the
// texts both shared, and the items of both.
//
// Example:
//   SharedItems items = ...;  // holds "<60 KB of text>" as a message part
//   StoredHistory h({user_message("<60 KB of text>"), assistant}, items);
//   h.shared_texts();  // 1: the user content is the items' copy
//   h.messages();      // both messages, the user content whole
//
// Thread safety: a StoredHistory is never changed after it is built; any
// number of threads may read one at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "session/input_items.hpp"
#include "types/chat.hpp"

namespace morlith {

class StoredHistory {
 public:
  // Texts shorter than this are copied: looking them up would cost more
  // than they take.
  static constexpr std::size_t kShareFrom = 4096;

  // StoredHistory()
  //
  // Holds `messages` as they are. With `items`, a message whose content is
  // a string of kShareFrom bytes or more that equals a string in `items`
  // gives up its copy and points to the items' one instead; `items` must
  // not change while the history lives, which holds for a SharedItems.
  explicit StoredHistory(std::vector<ChatMessage> messages);
  StoredHistory(std::vector<ChatMessage> messages, SharedItems items);

  // StoredHistory(before, turn, left_out)
  //
  // The messages of `before`, then those of `turn` but the ones at the
  // positions `left_out` (sorted; a position past its end leaves nothing
  // out). A text that either holds by pointing into its items stays so: the
  // new history keeps those items alive too. Neither history is changed.
  StoredHistory(const StoredHistory& before, const StoredHistory& turn, const std::vector<std::size_t>& left_out);

  // messages()
  //
  // The whole history, every content in place: a copy of its own.
  [[nodiscard]] std::vector<ChatMessage> messages() const;

  [[nodiscard]] std::size_t size() const { return messages_.size(); }

  // How many message contents point into the items instead of being held.
  [[nodiscard]] std::size_t shared_texts() const { return shared_.size(); }

 private:
  struct SharedText {
    std::size_t message;
    const std::string* text;
  };

  std::vector<ChatMessage> messages_;  // a shared content is left out here
  std::vector<SharedItems> items_;     // what the shared texts point into
  std::vector<SharedText> shared_;
};

using SharedHistory = std::shared_ptr<const StoredHistory>;

}  // namespace morlith
