/*
 * Renders the blocking Responses answer in two forms that must match. to_value builds an untyped
 * tree, while write streams text through a Writer with the keys in the sorted order that the
 * tree's objects keep. The rvalue to_value overloads move strings into the tree, and the const
 * ones copy the record and call them. ResponsesUsage::of turns the upstream's optional detail
 * counts into plain numbers.
 */
#include "types/output.hpp"

#include <utility>

#include "json/writer.hpp"
#include "types/reply.hpp"

namespace morlith {
namespace {

void put_text(json::Value& obj, const char* key, std::optional<std::string>&& v) {
  // A key is made only for a present text, so absent members never appear as null.
  if (v) obj[key] = std::move(*v);
}

void write_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

}  // namespace

// A copy of the record gives its copied texts to the moving form: the same
// allocations as copying each text into the value.
json::Value ContentPart::to_value() const& { return ContentPart(*this).to_value(); }

json::Value ContentPart::to_value() && {
  json::Value obj = json::Value::object();
  // This test has to come before type is moved out below.
  if (type == "output_text") {
    obj["annotations"] = json::Value::array();
    obj["logprobs"] = json::Value::array();
  }
  obj["type"] = std::move(type);
  put_text(obj, "text", std::move(text));
  return obj;
}

json::Value ResponsesOutputItem::to_value() const& { return ResponsesOutputItem(*this).to_value(); }

json::Value ResponsesOutputItem::to_value() && {
  json::Value obj = json::Value::object();
  obj["type"] = std::move(type);
  put_text(obj, "role", std::move(role));
  // An empty content vector writes no key, while a present but empty summary still writes an empty
  // array.
  if (!content.empty()) {
    json::Value::array_t parts;
    parts.reserve(content.size());
    for (auto& part : content) parts.push_back(std::move(part).to_value());
    obj["content"] = std::move(parts);
  }
  if (summary) {
    json::Value::array_t parts;
    parts.reserve(summary->size());
    for (auto& part : *summary) parts.push_back(std::move(part).to_value());
    obj["summary"] = std::move(parts);
  }
  put_text(obj, "id", std::move(id));
  put_text(obj, "call_id", std::move(call_id));
  put_text(obj, "name", std::move(name));
  put_text(obj, "namespace", std::move(namespace_name));
  put_text(obj, "server_label", std::move(server_label));
  put_text(obj, "arguments", std::move(arguments));
  // Assigned after the text form on the same key, so if both were set the JSON value would be the
  // one kept.
  if (search_arguments) obj["arguments"] = std::move(*search_arguments);
  put_text(obj, "execution", std::move(execution));
  if (action) obj["action"] = std::move(*action);
  put_text(obj, "status", std::move(status));
  put_text(obj, "phase", std::move(phase));
  return obj;
}

ResponsesUsage ResponsesUsage::of(const ChatUsage& usage) {
  // Missing detail blocks or fields give 0: prompt details with only cached_tokens 40 give cached
  // 40 and cache-write 0.
  ResponsesUsage out{usage.prompt_tokens, usage.completion_tokens, usage.total_tokens};
  if (usage.prompt_tokens_details) {
    out.cached_tokens = usage.prompt_tokens_details->cached_tokens.value_or(0);
    out.cache_write_tokens = usage.prompt_tokens_details->cache_write_tokens.value_or(0);
  }
  if (usage.completion_tokens_details) {
    out.reasoning_tokens = usage.completion_tokens_details->reasoning_tokens.value_or(0);
  }
  return out;
}

json::Value ResponsesUsage::to_value() const {
  json::Value obj = json::Value::object();
  obj["input_tokens"] = input_tokens;
  // Both detail objects are always present, even when every count in them is 0.
  obj["input_tokens_details"] = {{"cache_write_tokens", cache_write_tokens}, {"cached_tokens", cached_tokens}};
  obj["output_tokens"] = output_tokens;
  obj["output_tokens_details"] = {{"reasoning_tokens", reasoning_tokens}};
  obj["total_tokens"] = total_tokens;
  return obj;
}

json::Value ResponsesResponse::to_value() const& { return ResponsesResponse(*this).to_value(); }

json::Value ResponsesResponse::to_value() && {
  json::Value obj = json::Value::object();
  obj["id"] = std::move(id);
  obj["object"] = std::move(object);
  obj["model"] = std::move(model);
  json::Value::array_t items;
  items.reserve(output.size());
  for (auto& item : output) items.push_back(std::move(item).to_value());
  obj["output"] = std::move(items);
  obj["usage"] = usage.to_value();
  return obj;
}

// The writers put the keys in the order to_value()'s objects keep them.

void ContentPart::write(json::Writer& w) const {
  w.begin_object();
  // The empty arrays come first because "annotations" and "logprobs" sort before "text" and
  // "type".
  if (type == "output_text") {
    w.key("annotations");
    w.begin_array();
    w.end_array();
    w.key("logprobs");
    w.begin_array();
    w.end_array();
  }
  write_text(w, "text", text);
  w.key("type");
  w.string(type);
  w.end_object();
}

void ResponsesOutputItem::write(json::Writer& w) const {
  w.begin_object();
  // Keys are written alphabetically to match to_value's sorted objects, so a new member must go at
  // its sorted place here as well as in to_value.
  if (action) {
    w.key("action");
    w.value(*action);
  }
  write_text(w, "arguments", arguments);
  // This shares the "arguments" slot with the text form; only one of the two is expected to be
  // set.
  if (search_arguments) {
    w.key("arguments");
    w.value(*search_arguments);
  }
  write_text(w, "call_id", call_id);
  if (!content.empty()) {
    w.key("content");
    w.begin_array();
    for (const ContentPart& part : content) part.write(w);
    w.end_array();
  }
  write_text(w, "execution", execution);
  write_text(w, "id", id);
  write_text(w, "name", name);
  write_text(w, "namespace", namespace_name);
  write_text(w, "phase", phase);
  write_text(w, "role", role);
  write_text(w, "server_label", server_label);
  write_text(w, "status", status);
  // Unlike content, a present summary is written even when it is empty.
  if (summary) {
    w.key("summary");
    w.begin_array();
    for (const ContentPart& part : *summary) part.write(w);
    w.end_array();
  }
  w.key("type");
  w.string(type);
  w.end_object();
}

void ResponsesUsage::write(json::Writer& w) const {
  w.begin_object();
  w.key("input_tokens");
  w.u64(input_tokens);
  w.key("input_tokens_details");
  w.begin_object();
  w.key("cache_write_tokens");
  w.u64(cache_write_tokens);
  w.key("cached_tokens");
  w.u64(cached_tokens);
  w.end_object();
  w.key("output_tokens");
  w.u64(output_tokens);
  w.key("output_tokens_details");
  w.begin_object();
  w.key("reasoning_tokens");
  w.u64(reasoning_tokens);
  w.end_object();
  w.key("total_tokens");
  w.u64(total_tokens);
  w.end_object();
}

}  // namespace morlith
