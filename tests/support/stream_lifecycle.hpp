// File: support/stream_lifecycle.hpp
//
// The one check of a Responses event stream that every producer's tests
// share (live stream, cache replay, replay of a stored response, image
// description): stream_lifecycle() reads the events and answers whether
//   - the sequence numbers run 1, 2, 3, ... and each event's name is its
//     data's "type", a name of the public stream vocabulary, its data with
//     the members of its type (support/response_members.hpp);
//   - "response.created" comes first and one terminal event (completed,
//     failed, incomplete) comes last;
//   - each response-level event (created, in_progress and the terminal
//     one) carries a whole response object (support/response_members.hpp),
//     of one id throughout, in the status the event names ("cancelled" is
//     read as a "response.completed" too: the one closing of a cancelled
//     response's replay);
//   - a completed or incomplete response's output holds exactly the items
//     the stream announced, in their order (the stream announced no item
//     the final object drops);
//   - items come one at a time: each is added, has its events and is done
//     before the next one is added, the output indexes announced in order
//     from 0; each item's events follow kItemLifecycles for its type (parts
//     inside their items), name the item's id, and a function call's
//     arguments done event its name (the name the item shows, without its
//     namespace); each done item has the members of its type
//     (missing_in_item()); an item left open is allowed only before
//     "response.failed".
//
// events_of() reads the events of an event-stream body, as a client would.
//
// Example:
//   EXPECT_TRUE(stream_lifecycle(events));
//   EXPECT_TRUE(stream_lifecycle(events_of(answer.body)));
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "stream/event.hpp"
#include "support/response_members.hpp"

namespace morlith::testing_support {

struct StreamEvent {
  std::string name;
  json::Value data;
};

// events_of()
//
// The events of an event-stream body: each "event:" line's name with the
// data line after it, parsed (null when it does not parse).
inline std::vector<StreamEvent> events_of(const std::string& body) {
  std::vector<StreamEvent> out;
  std::size_t pos = 0;
  while ((pos = body.find("event: ", pos)) != std::string::npos) {
    const auto name_end = body.find('\n', pos);
    const auto data_start = body.find("data: ", name_end) + 6;
    const auto data_end = body.find('\n', data_start);
    auto data = json::parse(std::string_view(body).substr(data_start, data_end - data_start));
    out.push_back({body.substr(pos + 7, name_end - pos - 7), data ? std::move(*data) : json::Value()});
    pos = data_end;
  }
  return out;
}

// The events of one item by their short names, as a pattern per item type:
// a step is a name, or a group in parentheses; "*" after a step repeats it
// any number of times, "?" makes it optional. `closed` is the whole item,
// `open` what may be seen of it when the stream fails before it closes.
struct ItemLifecycle {
  std::string_view type;
  std::string_view closed;
  std::string_view open;
};

inline constexpr ItemLifecycle kItemLifecycles[] = {
    {"message", "added (part_added text_delta* text_done? part_done)* done", "added (part_added text_delta*)?"},
    {"reasoning", "added (summary_part_added summary_delta* summary_done summary_part_done)* done",
     "added (summary_part_added summary_delta*)?"},
    {"function_call", "added (arguments_delta arguments_done)? done", "added"},
    {"", "added done", "added"},  // any other item
};

// Matches `names` from `at` against the steps of `pattern` (a sequence as
// above); true when the pattern, from `p`, can take all of the names.
inline bool match_steps(std::string_view pattern, std::size_t p, const std::vector<std::string>& names,
                        std::size_t at);

// The step of `pattern` at `p` (a name or a parenthesised group) and where
// it ends, its repeat mark excluded.
inline std::pair<std::string_view, std::size_t> step_at(std::string_view pattern, std::size_t p) {
  if (pattern[p] == '(') {
    std::size_t depth = 0;
    for (std::size_t i = p; i < pattern.size(); ++i) {
      if (pattern[i] == '(') ++depth;
      if (pattern[i] == ')' && --depth == 0) return {pattern.substr(p + 1, i - p - 1), i + 1};
    }
  }
  std::size_t end = p;
  while (end < pattern.size() && pattern[end] != ' ' && pattern[end] != '*' && pattern[end] != '?') ++end;
  return {pattern.substr(p, end - p), end};
}

// Every position after taking `step` once from `at`.
inline std::vector<std::size_t> take_once(std::string_view step, bool group, const std::vector<std::string>& names,
                                          std::size_t at) {
  std::vector<std::size_t> ends;
  if (!group) {
    if (at < names.size() && names[at] == step) ends.push_back(at + 1);
    return ends;
  }
  for (std::size_t end = at; end <= names.size(); ++end) {
    const std::vector<std::string> part(names.begin() + static_cast<std::ptrdiff_t>(at),
                                        names.begin() + static_cast<std::ptrdiff_t>(end));
    if (match_steps(step, 0, part, 0)) ends.push_back(end);
  }
  return ends;
}

inline bool match_steps(std::string_view pattern, std::size_t p, const std::vector<std::string>& names,
                        std::size_t at) {
  while (p < pattern.size() && pattern[p] == ' ') ++p;
  if (p >= pattern.size()) return at == names.size();
  const bool group = pattern[p] == '(';
  auto [step, end] = step_at(pattern, p);
  const char mark = end < pattern.size() ? pattern[end] : ' ';
  const std::size_t next = mark == '*' || mark == '?' ? end + 1 : end;
  if (mark == '*' || mark == '?') {
    if (match_steps(pattern, next, names, at)) return true;  // none of it
  }
  for (std::size_t after : take_once(step, group, names, at)) {
    if (after == at) continue;  // an empty pass of a repeat
    if (mark == '*' ? match_steps(pattern, p, names, after) : match_steps(pattern, next, names, after)) return true;
  }
  return false;
}

inline std::string_view short_name(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kShort = {
      {"response.output_item.added", "added"},
      {"response.output_item.done", "done"},
      {"response.content_part.added", "part_added"},
      {"response.content_part.done", "part_done"},
      {"response.output_text.delta", "text_delta"},
      {"response.output_text.done", "text_done"},
      {"response.reasoning_summary_part.added", "summary_part_added"},
      {"response.reasoning_summary_part.done", "summary_part_done"},
      {"response.reasoning_summary_text.delta", "summary_delta"},
      {"response.reasoning_summary_text.done", "summary_done"},
      {"response.function_call_arguments.delta", "arguments_delta"},
      {"response.function_call_arguments.done", "arguments_done"},
  };
  auto it = kShort.find(name);
  return it == kShort.end() ? std::string_view() : it->second;
}

// A text member of `v`, or "" (also when `v` is not an object).
inline std::string text_of(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline const json::Value& item_of(const json::Value& event) {
  static const json::Value kNone;
  auto it = event.find("item");
  return it != event.end() ? *it : kNone;
}

inline bool is_terminal(std::string_view name) {
  return name == "response.completed" || name == "response.failed" || name == "response.incomplete";
}

// The status of the response inside a response-level event; "" for any
// other event.
inline std::string_view status_named(std::string_view name) {
  if (name == "response.created" || name == "response.in_progress") return "in_progress";
  if (name == "response.completed") return "completed";
  if (name == "response.incomplete") return "incomplete";
  if (name == "response.failed") return "failed";
  return {};
}

inline ::testing::AssertionResult stream_lifecycle(const std::vector<StreamEvent>& events) {
  if (events.empty()) return ::testing::AssertionFailure() << "no events";
  if (events.front().name != "response.created") {
    return ::testing::AssertionFailure() << "first event " << events.front().name;
  }
  if (!is_terminal(events.back().name)) return ::testing::AssertionFailure() << "last event " << events.back().name;
  struct Item {
    std::string type;
    std::string id;
    std::string name;
    std::vector<std::string> seen;
  };
  std::vector<Item> items;
  std::optional<std::size_t> open_item;  // the item added and not yet done
  std::string response_id;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const StreamEvent& e = events[i];
    const std::string where = "event " + std::to_string(i + 1) + " " + e.name;
    if (!e.data.is_object() || text_of(e.data, "type") != e.name) {
      return ::testing::AssertionFailure() << where << ": data type differs";
    }
    if (e.data.value("sequence_number", std::uint64_t{0}) != i + 1) {
      return ::testing::AssertionFailure() << where << ": sequence number " << e.data.value("sequence_number", 0);
    }
    if (i + 1 < events.size() && is_terminal(e.name)) return ::testing::AssertionFailure() << where << " not last";
    if (auto members = event_members(e.name, e.data); !members) {
      return ::testing::AssertionFailure() << where << ": " << members.message();
    }
    if (const std::string_view status = status_named(e.name); !status.empty()) {
      static const json::Value kNone;
      auto found = e.data.find("response");
      const json::Value& response = found != e.data.end() ? *found : kNone;
      if (auto members = required_members(response); !members) {
        return ::testing::AssertionFailure() << where << ": " << members.message();
      }
      // A cancelled response has no event of its own: its replay closes
      // with "response.completed".
      const bool cancelled_closing = e.name == "response.completed" && text_of(response, "status") == "cancelled";
      if (text_of(response, "status") != status && !cancelled_closing) {
        return ::testing::AssertionFailure() << where << ": response status " << text_of(response, "status");
      }
      if (response_id.empty()) response_id = text_of(response, "id");
      if (text_of(response, "id") != response_id) {
        return ::testing::AssertionFailure() << where << ": response id " << text_of(response, "id") << " after "
                                             << response_id;
      }
      continue;
    }
    const std::string_view token = short_name(e.name);
    if (token.empty()) return ::testing::AssertionFailure() << where << ": not a stream event name";
    const std::uint64_t index = e.data.value("output_index", std::uint64_t{1000000});
    if (token == "added") {
      if (open_item) {
        return ::testing::AssertionFailure() << where << ": added while item " << *open_item << " is open";
      }
      if (index != items.size()) return ::testing::AssertionFailure() << where << ": index " << index;
      const json::Value& item = item_of(e.data);
      items.push_back({text_of(item, "type"), text_of(item, "id"), text_of(item, "name"), {}});
      open_item = index;
    } else if (index >= items.size()) {
      return ::testing::AssertionFailure() << where << ": index " << index << " never announced";
    } else if (open_item != index) {
      return ::testing::AssertionFailure() << where << ": item " << index << " is not the open one";
    } else if (token == "done") {
      if (text_of(item_of(e.data), "id") != items[index].id) {
        return ::testing::AssertionFailure() << where << ": done item id differs";
      }
      if (const std::string missing = missing_in_item(item_of(e.data)); !missing.empty()) {
        return ::testing::AssertionFailure() << where << ": missing:" << missing;
      }
      open_item.reset();
    } else if (text_of(e.data, "item_id") != items[index].id) {
      return ::testing::AssertionFailure() << where << ": item_id differs from the item's id";
    } else if (token == "arguments_done" && text_of(e.data, "name") != items[index].name) {
      return ::testing::AssertionFailure() << where << ": name " << text_of(e.data, "name") << ", the item's "
                                           << items[index].name;
    }
    items[index].seen.emplace_back(token);
  }
  const bool failed = events.back().name == "response.failed";
  if (!failed) {
    const json::Value& output = events.back().data.at("response").at("output");  // checked above
    if (!output.is_array() || output.size() != items.size()) {
      return ::testing::AssertionFailure() << "the final output differs from the " << items.size()
                                           << " items announced: " << json::to_string(output);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (text_of(output[i], "id") != items[i].id) {
        return ::testing::AssertionFailure() << "final output item " << i << " is " << text_of(output[i], "id")
                                             << ", announced " << items[i].id;
      }
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemLifecycle* rule = &kItemLifecycles[std::size(kItemLifecycles) - 1];
    for (const ItemLifecycle& r : kItemLifecycles) {
      if (r.type == items[i].type) {
        rule = &r;
        break;
      }
    }
    const bool closed = match_steps(rule->closed, 0, items[i].seen, 0);
    const bool open = failed && match_steps(rule->open, 0, items[i].seen, 0);
    if (!closed && !open) {
      std::string seen;
      for (const std::string& name : items[i].seen) seen += name + " ";
      return ::testing::AssertionFailure() << "item " << i << " (" << items[i].type << "): " << seen;
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult stream_lifecycle(const std::vector<SseEvent>& events) {
  std::vector<StreamEvent> read;
  for (const SseEvent& e : events) {
    auto data = json::parse(e.data);
    if (!data) return ::testing::AssertionFailure() << "not JSON: " << e.data;
    read.push_back({e.event, std::move(*data)});
  }
  return stream_lifecycle(read);
}

// Events of any record with a name and a decoded data (a test's own kind).
template <class Event>
  requires requires(const Event& e) {
    e.name;
    e.data;
  }
::testing::AssertionResult stream_lifecycle(const std::vector<Event>& events) {
  std::vector<StreamEvent> read;
  for (const Event& e : events) read.push_back({e.name, e.data});
  return stream_lifecycle(read);
}

}  // namespace morlith::testing_support
