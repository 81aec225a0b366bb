#include "responses/extra.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "responses/enrich.hpp"

namespace morlith::responses {

namespace {

// The limit on function calls that `extra` sets: its "max_tool_calls" when
// that is a non-negative integer.
std::optional<std::uint64_t> call_limit(const json::Value& extra) {
  auto limit = extra.find("max_tool_calls");
  if (limit == extra.end()) return std::nullopt;
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  return std::nullopt;
}

// Puts the prefix items of `extra` ahead of a completed response's output;
// `Extra` is `const json::Value` to copy them, `json::Value` to move them.
template <class Extra>
void put_prefix_items(json::Value& response, Extra& extra) {
  auto prefix = extra.find(kLocalPrefixItemsKey);
  auto status = response.find("status");
  auto output = response.find("output");
  if (prefix != extra.end() && prefix->is_array() && status != response.end() && *status == "completed" &&
      output != response.end() && output->is_array()) {
    json::Value merged = std::move(*prefix);
    for (auto& item : *output) merged.push_back(std::move(item));
    *output = std::move(merged);
  }
}

// The members of the object text `text` (our own writer's: compact, keys
// sorted), each with the text of its value. False when it is not an object.
bool object_members(std::string_view text, std::vector<std::pair<std::string, std::string_view>>& out) {
  json::Reader r(text);
  if (!r.enter_object("an object")) return false;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!r.object_next_key(key, more)) return false;
    if (!more) break;
    std::string name(key);
    if (!r.object_colon()) return false;
    const std::size_t start = r.offset();
    if (!r.skip_value()) return false;
    out.emplace_back(std::move(name), text.substr(start, r.offset() - start));
  }
  return r.finish();
}

}  // namespace

json::Value extra_value(json::Value extra, const RequestTools& tools) {
  if (extra.is_object()) extra["tools"] = json::Value::array_t(tools.begin(), tools.end());
  return extra;
}

namespace {

// One member of an extra object: its value as a tree, or as text.
struct Member {
  std::string_view key;
  const json::Value* tree = nullptr;
  std::string_view text;
};

// Whether the extra object's member `m` asks for more than copying: prefix
// items, or a limit on tool calls.
bool needs_merge(const Member& m) {
  if (m.key == kLocalPrefixItemsKey) return true;
  if (m.key != "max_tool_calls") return false;
  return m.tree ? !m.tree->is_null() : m.text != "null";
}

bool is_null(const Member& m) { return m.tree ? m.tree->is_null() : m.text == "null"; }

void write_value(json::Writer& w, const Member& m) {
  if (m.tree) {
    w.value(*m.tree);
  } else {
    w.raw(m.text);
  }
}

// The members of the object `object`, in its (sorted) key order.
std::vector<Member> tree_members(const json::Value::object_t& object) {
  std::vector<Member> out;
  out.reserve(object.size());
  for (const auto& [key, value] : object) out.push_back(Member{key, &value, {}});
  return out;
}

// Members held as a key and the text of the value.
template <class Key>
std::vector<Member> text_members(const std::vector<std::pair<Key, std::string_view>>& members) {
  std::vector<Member> out;
  out.reserve(members.size());
  for (const auto& [key, text] : members) out.push_back(Member{key, nullptr, text});
  return out;
}

// The response's members `own` with the members of `extra` (both sorted by
// key) that it lacks or holds as null, as one object: one pass over the two.
std::string write_merged(const std::vector<Member>& own, const std::vector<Member>& extra, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  json::Writer w(out);
  w.begin_object();
  auto a = own.begin();
  auto b = extra.begin();
  while (a != own.end() || b != extra.end()) {
    if (b == extra.end() || (a != own.end() && a->key < b->key)) {
      w.key(a->key);
      write_value(w, *a);
      ++a;
    } else if (a == own.end() || b->key < a->key) {
      w.key(b->key);
      write_value(w, *b);
      ++b;
    } else {
      w.key(a->key);
      write_value(w, is_null(*a) ? *b : *a);
      ++a;
      ++b;
    }
  }
  w.end_object();
  return out;
}

// The members of the object `extra` with `tools` as its "tools", in key
// order; false when one of them needs merge_response_extra().
bool members_with_tools(const json::Value& extra, const RequestTools& tools, std::vector<Member>& out) {
  constexpr std::string_view kTools = "tools";
  const auto& entries = extra.get_ref<const json::Value::object_t&>();
  out.reserve(entries.size() + 1);
  bool plain = true;
  bool placed = false;
  for (const auto& [key, value] : entries) {
    if (!placed && key >= kTools) {
      out.push_back(Member{kTools, nullptr, tools.text()});
      placed = true;
    }
    if (key == kTools) continue;
    out.push_back(Member{key, &value, {}});
    if (needs_merge(out.back())) plain = false;
  }
  if (!placed) out.push_back(Member{kTools, nullptr, tools.text()});
  return plain;
}

}  // namespace

std::string extra_text(const json::Value& extra, const RequestTools& tools) {
  if (!extra.is_object()) return json::to_string(extra);
  std::vector<Member> members;
  (void)members_with_tools(extra, tools, members);
  return write_merged({}, members);
}

namespace {

// merged_response_text() for the extra object's text `extra_text`, split
// into `members` when `split` is set.
std::string merge_split_text(json::Value& response, std::string_view extra_text,
                             const std::vector<std::pair<std::string, std::string_view>>& members, bool split) {
  const std::vector<Member> extra = text_members(members);
  if (!response.is_object() || !split || std::any_of(extra.begin(), extra.end(), needs_merge)) {
    merge_response_extra(response, json::Value::parse(extra_text, nullptr, false));
    return json::to_string(response);
  }
  return write_merged(tree_members(response.get_ref<const json::Value::object_t&>()), extra);
}

}  // namespace

std::string merged_response_text(json::Value& response, std::string_view extra_text) {
  std::vector<std::pair<std::string, std::string_view>> members;
  const bool split = object_members(extra_text, members);
  return merge_split_text(response, extra_text, members, split);
}

namespace {

// The keys of a typed blocking answer's own members, in order, and the
// same as written before their values.
constexpr std::string_view kAnswerKeys[] = {"created_at", "id", "model", "object", "output", "status", "usage"};
constexpr std::string_view kAnswerKeysWritten[] = {"\"created_at\":", "\"id\":",     "\"model\":", "\"object\":",
                                                   "\"output\":",     "\"status\":", "\"usage\":"};

// Writes the answer's own member `index` (into kAnswerKeys): its value.
void write_own(json::Writer& w, int index, const ResponsesResponse& response, std::uint64_t created_at,
               std::string_view status) {
  switch (index) {
    case 0: w.u64(created_at); break;
    case 1: w.string(response.id); break;
    case 2: w.string(response.model); break;
    case 3: w.string(response.object); break;
    case 4:
      w.begin_array();
      for (const ResponsesOutputItem& item : response.output) item.write(w);
      w.end_array();
      break;
    case 5: w.string(status); break;
    default: response.usage.write(w); break;
  }
}

// Whether `a` sorts before `b`. The keys compared here mostly differ in
// their first byte, which settles it without a call.
bool key_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

ExtraText::ExtraText(const json::Value& extra, const RequestTools& tools) : tools_(tools) { split(extra); }

ExtraText::ExtraText(const ResponsesRequest& request, const RequestTools& tools) : tools_(tools) {
  if (request.max_tool_calls) {
    json::Value extra = enrich_response_object(json::Value::object(), request);
    extra.erase("tools");
    split(extra);
    return;
  }
  // The settings are written one after the other as members, in the order
  // of their keys; "tools" goes in its place with the tools' shared text.
  // The views are taken once the text has stopped growing.
  std::vector<EchoedSetting> spans;
  spans.reserve(20);
  text_.reserve(512);
  write_echoed_settings(request, text_, spans);
  constexpr std::string_view kTools = "tools";
  members_.reserve(spans.size() + 1);
  bool placed = false;
  for (const EchoedSetting& span : spans) {
    if (!placed && key_before(kTools, span.key)) {
      members_.emplace_back(kTools, tools_.text());
      placed = true;
    }
    members_.emplace_back(span.key, std::string_view(text_).substr(span.start, span.size));
  }
  if (!placed) members_.emplace_back(kTools, tools_.text());
  split_ = true;
  plan_answer();
}

void ExtraText::plan_answer() {
  // The settings lie in text_ as members one after the other; a run of
  // them goes in as one piece. The answer's own members come between the
  // runs in the order of the keys and win over a setting of the same key
  // (none of them is null); the tools go in as their shared text.
  std::size_t run_start = std::string::npos;
  std::size_t run_end = 0;
  const auto close_run = [&] {
    if (run_start != std::string::npos) {
      answer_.push_back(Piece{std::string_view(text_).substr(run_start, run_end - run_start)});
    }
    run_start = std::string::npos;
  };
  answer_.reserve(members_.size() + 2 * std::size(kAnswerKeys));
  std::size_t own = 0;
  const auto own_before = [&](std::string_view key) {
    while (own < std::size(kAnswerKeys) && !key_before(key, kAnswerKeys[own])) {
      close_run();
      answer_.push_back(Piece{{}, static_cast<int>(own)});
      if (kAnswerKeys[own++] == key) return true;
    }
    return false;
  };
  for (const auto& [key, value] : members_) {
    if (own_before(key)) continue;
    if (key == "tools") {
      close_run();
      answer_.push_back(Piece{"\"tools\":"});
      answer_.push_back(Piece{value});
      answer_.push_back(Piece{","});
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(value.data() - text_.data());
    const std::size_t start = at - key.size() - 3;  // "key":
    if (run_start != std::string::npos && start != run_end) close_run();
    if (run_start == std::string::npos) run_start = start;
    run_end = at + value.size() + 1;  // the comma
  }
  own_before("\x7f");  // the rest of the answer's own members
  close_run();
}

json::Value ExtraText::value() const {
  if (!split_) return json::Value::parse(text_, nullptr, false);
  return json::Value::parse(write_merged({}, text_members(members_)), nullptr, false);
}

void ExtraText::split(const json::Value& extra) {
  std::vector<Member> members;
  if (!extra.is_object() || !members_with_tools(extra, tools_, members)) {
    text_ = extra_text(extra, tools_);  // the merge reads it back
    return;
  }
  // The values are written one after the other into one text, the tools'
  // shared text left where it is; the views are taken once the text has
  // stopped growing.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(members.size());
  for (const Member& m : members) {
    if (!m.tree) {
      spans.emplace_back(std::string::npos, 0);
      continue;
    }
    const std::size_t start = text_.size();
    json::Writer w(text_);
    w.value(*m.tree);
    spans.emplace_back(start, text_.size() - start);
  }
  for (const Member& m : members) keys_ += m.key;  // the object's keys go with it
  members_.reserve(members.size());
  std::size_t key_at = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto [start, size] = spans[i];
    const std::string_view key = std::string_view(keys_).substr(key_at, members[i].key.size());
    key_at += key.size();
    members_.emplace_back(key,
                          start == std::string::npos ? members[i].text : std::string_view(text_).substr(start, size));
  }
  split_ = true;
}

std::optional<std::string> merged_response_text(const ResponsesResponse& response, std::uint64_t created_at,
                                                std::string_view status, const ExtraText& extra) {
  if (!extra.split_) return std::nullopt;
  if (!extra.answer_.empty()) {
    std::size_t size = 256;
    for (const ExtraText::Piece& piece : extra.answer_) size += piece.text.size();
    std::string out;
    out.reserve(size);
    out += '{';
    for (const ExtraText::Piece& piece : extra.answer_) {
      if (piece.own < 0) {
        out += piece.text;
        continue;
      }
      out += kAnswerKeysWritten[piece.own];
      json::Writer w(out);
      write_own(w, piece.own, response, created_at, status);
      out += ',';
    }
    out.back() = '}';
    return out;
  }
  // The response's own values one after the other, in the order of their
  // keys; the views are taken once the text has stopped growing.
  std::string values;
  std::size_t ends[std::size(kAnswerKeys)];
  for (std::size_t i = 0; i < std::size(kAnswerKeys); ++i) {
    json::Writer w(values);
    write_own(w, static_cast<int>(i), response, created_at, status);
    ends[i] = values.size();
  }
  std::vector<Member> own;
  own.reserve(std::size(kAnswerKeys));
  std::size_t start = 0;
  for (std::size_t i = 0; i < std::size(kAnswerKeys); ++i) {
    own.push_back(Member{kAnswerKeys[i], nullptr, std::string_view(values).substr(start, ends[i] - start)});
    start = ends[i];
  }
  std::size_t size = values.size() + 16 * std::size(kAnswerKeys);
  for (const auto& [key, text] : extra.members_) size += key.size() + text.size() + 4;
  return write_merged(own, text_members(extra.members_), size);
}

std::string merged_response_text(json::Value& response, const ExtraText& extra) {
  if (!extra.split_) return merged_response_text(response, std::string_view(extra.text_));
  if (!response.is_object()) return json::to_string(response);  // nothing to merge into
  return write_merged(tree_members(response.get_ref<const json::Value::object_t&>()), text_members(extra.members_));
}

std::string merged_response_text(json::Value& response, const json::Value& extra, const RequestTools& tools) {
  std::vector<Member> members;
  if (!response.is_object() || !extra.is_object() || !members_with_tools(extra, tools, members)) {
    merge_response_extra(response, extra_value(extra, tools));
    return json::to_string(response);
  }
  return write_merged(tree_members(response.get_ref<const json::Value::object_t&>()), members);
}

void merge_response_extra(json::Value& response, const json::Value& extra) {
  if (!extra.is_object() || !response.is_object()) return;
  put_prefix_items(response, extra);
  for (const auto& [key, value] : extra.items()) {
    if (key == kLocalPrefixItemsKey) continue;
    auto it = response.find(key);
    if (it == response.end() || it->is_null()) response[key] = value;
  }
  if (const auto limit = call_limit(extra)) limit_function_call_outputs(response, *limit);
}

void merge_response_extra(json::Value& response, json::Value&& extra) {
  if (!extra.is_object() || !response.is_object()) return;
  put_prefix_items(response, extra);
  const auto limit = call_limit(extra);
  auto& from = extra.get_ref<json::Value::object_t&>();
  auto& to = response.get_ref<json::Value::object_t&>();
  for (auto it = from.begin(); it != from.end();) {
    auto entry = it++;
    if (entry->first == kLocalPrefixItemsKey) continue;
    auto at = to.find(entry->first);
    if (at == to.end()) {
      to.insert(from.extract(entry));  // the entry itself: no copy, no allocation
    } else if (at->second.is_null()) {
      at->second = std::move(entry->second);
    }
  }
  if (limit) limit_function_call_outputs(response, *limit);
}

void limit_function_call_outputs(json::Value& response, std::uint64_t max) {
  auto output = response.find("output");
  if (output == response.end() || !output->is_array()) return;
  auto& items = output->get_ref<json::Value::array_t&>();
  std::uint64_t calls = 0;
  json::Value::array_t kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    const bool is_call = item.is_object() && item.contains("type") && item["type"] == "function_call";
    if (is_call && ++calls > max) continue;
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
  if (calls > max) {
    response["status"] = "incomplete";
    response["incomplete_details"] = json::Value{{"reason", "max_tool_calls"}};
  }
}

std::vector<json::Value> local_prefix_items(const json::Value& extra) {
  const json::Value* prefix = json::member(extra, kLocalPrefixItemsKey);
  if (prefix == nullptr || !prefix->is_array()) return {};
  return prefix->get<std::vector<json::Value>>();
}

}  // namespace morlith::responses
