/*
 * Writes compaction items as base64 of a compact JSON payload holding the items and a version, and
 * reads them back. Expansion runs in two passes: the first decodes every compaction item of the
 * list through folded_items() and stops at the first that fails, and the second rebuilds the list.
 * In that rebuild, each compaction item is replaced by its folded items, after drop_folded()
 * removes the earlier entries they repeat.
 */
#include "translate/compaction.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/base64.hpp"
#include "common/ids.hpp"
#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "translate/tool_output.hpp"

namespace morlith::translate {
namespace {

using json::Value;

// Written as "v" by compaction_item() and required exactly on read, so a payload with any other
// "v" is refused.
constexpr int kVersion = 1;

// The items folded into a compaction item, or why they cannot be read.
std::expected<std::vector<Value>, std::string> folded_items(const Value& item) {
  const std::string* content = json::string_member(item, "encrypted_content");
  if (!content) return std::unexpected("it has no encrypted_content text");
  std::string text;
  if (!base64_decode(*content, text)) return std::unexpected("its encrypted_content is not base64");
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("its encrypted_content is not base64 of a JSON text (nested at most 127 deep)");
  const Value* version = json::member(*parsed, "v");
  // contains() is checked first, so indexing reaches only a member that is present.
  Value* folded = parsed->is_object() && parsed->contains("items") ? &(*parsed)["items"] : nullptr;
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != kVersion || !folded ||
      !folded->is_array()) {
    return std::unexpected(R"(its encrypted_content is not the form this gateway writes ({"items": [...], "v": 1}))");
  }
  std::vector<Value> out;
  out.reserve(folded->size());
  // The elements are moved out of the parsed document, which is discarded on return.
  for (Value& one : *folded) out.push_back(std::move(one));
  return out;
}

// The text of a message item: its string content, or the texts of its parts.
std::string message_text(const Value& item) {
  const Value* content = json::member(item, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  return flatten_content_text(*content);
}

// Drops from `before` the items that `folded` holds too (see
// expand_compaction_items()).
void drop_folded(std::vector<Value>& before, const std::vector<Value>& folded) {
  std::set<std::string> ids;
  std::map<std::string, std::size_t> user_texts;  // texts of folded user messages, with their counts
  for (const Value& item : folded) {
    if (const std::string* id = json::string_member(item, "id")) ids.insert(*id);
    if (is_user_message(item)) ++user_texts[message_text(item)];
  }
  // An item with a string id is judged by its id alone; only id-less user messages are matched by
  // text. With folded texts {"hi": 2} and three id-less user "hi" before, the first two are
  // dropped and the count is then 0, so the third stays.
  std::erase_if(before, [&](const Value& item) {
    const bool user = is_user_message(item);
    auto text = user ? user_texts.find(message_text(item)) : user_texts.end();
    const bool text_left = text != user_texts.end() && text->second > 0;
    const std::string* id = json::string_member(item, "id");
    const bool folded = id ? ids.contains(*id) : text_left;
    // A user message dropped by its id also uses up one match of its text.
    if (folded && text_left) --text->second;
    return folded;
  });
}

}  // namespace

bool is_compaction_item(const Value& item) {
  const std::string* type = json::string_member(item, "type");
  return type && *type == "compaction";
}

bool is_user_message(const Value& item) {
  const std::string* role = json::string_member(item, "role");
  if (!role || *role != "user") return false;
  const Value* type = json::member(item, "type");
  // A missing "type" counts as a message; a "type" that is not a string does not.
  return !type || (type->is_string() && type->get_ref<const std::string&>() == "message");
}

Value compaction_item(const std::vector<Value>& items) {
  Value payload = Value::object();
  payload["items"] = Value::array();
  for (const Value& item : items) payload["items"].push_back(item);
  payload["v"] = kVersion;
  Value item = Value::object();
  item["encrypted_content"] = base64_encode(json::to_string(payload));
  // The id is new on each call, so two compactions of the same items differ only in their id.
  item["id"] = new_id("cmp_");
  item["type"] = "compaction";
  return item;
}

std::expected<void, UnreadableCompaction> expand_compaction_items(std::vector<Value>& items) {
  // Read every one first, so that a failure leaves the list as it was.
  std::vector<std::pair<std::size_t, std::vector<Value>>> expansions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!is_compaction_item(items[i])) continue;
    auto folded = folded_items(items[i]);
    if (!folded) {
      return std::unexpected(
          UnreadableCompaction{json::string_member_or(items[i], "id", ""), i, std::move(folded.error())});
    }
    expansions.emplace_back(i, std::move(*folded));
  }
  if (expansions.empty()) return {};

  std::vector<Value> out;
  out.reserve(items.size());
  auto next = expansions.begin();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The expansions are in ascending position order, since the first loop collects them in list
    // order.
    if (next == expansions.end() || next->first != i) {
      out.push_back(std::move(items[i]));
      continue;
    }
    // `out` holds everything placed so far, including items of an earlier expansion, so those can
    // be dropped as well.
    drop_folded(out, next->second);
    for (Value& item : next->second) out.push_back(std::move(item));
    ++next;
  }
  items = std::move(out);
  return {};
}

}  // namespace morlith::translate
