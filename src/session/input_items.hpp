// File: session/input_items.hpp
//
// InputItems: the input items of a stored response, as the session store
// and a response's history hold them.
//
// A request whose input is one plain text (a coding agent's usual one)
// keeps that text and its item's id; the item itself, a user message with
// one "input_text" part, is made each time the items are read. Requests are
// stored far more often than their items are read, and the item as a JSON
// tree costs a dozen allocations to make and as many to free.
//
// Example:
//   InputItems items = InputItems::from_text("hi");
//   items.list()[0]["content"][0]["text"];  // "hi"
//   items.text();                            // points to "hi"
//   InputItems listed(std::vector<json::Value>{item});
//   listed.text();                           // null
//
// Thread safety: never changed after it is built; any number of threads may
// read one at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace morlith {

class InputItems {
 public:
  InputItems() = default;
  explicit InputItems(std::vector<json::Value> list) : list_(std::move(list)) {}

  // from_text()
  //
  // One user message holding `text`, with the id `id`, else "item_" and 32
  // random hex digits, fixed now.
  [[nodiscard]] static InputItems from_text(std::string text, std::string id = {});

  // list()
  //
  // The items as a list of the caller's own.
  [[nodiscard]] std::vector<json::Value> list() const;

  // text(), held()
  //
  // The text of a plain-text input (null for a list), and the list as it is
  // held (empty for a plain text): together every string the items hold.
  [[nodiscard]] const std::string* text() const { return is_text_ ? &text_ : nullptr; }
  [[nodiscard]] const std::vector<json::Value>& held() const { return list_; }

 private:
  std::vector<json::Value> list_;
  bool is_text_ = false;
  std::string text_;
  std::string id_;
};

// A stored item list that several stores may hold at once.
using SharedItems = std::shared_ptr<const InputItems>;

// text_input_item()
//
// The item of a plain-text input: {"content":[{"text":text,"type":
// "input_text"}],"id":id,"role":"user","type":"message"}.
[[nodiscard]] json::Value text_input_item(std::string text, std::string id);

}  // namespace morlith
