/*
 * Builds the JSON text of a response object and applies the request's output rules to it first.
 * apply_output_rules() edits a ResponseObject in place: it puts the prefix items in front, counts
 * client-run calls with one ToolCallLimit and sets the status. write_response() then writes the
 * object either with the echoed settings, key by key in sorted order, or by laying its own members
 * over a stored object. Both forms use the same member writers, so they write those members alike.
 * stored_object() and output_item_ids() read values back out: own members rebuilt from stored
 * JSON, and item ids listed for the session store.
 */
#include "responses/object.hpp"

#include <cmath>
#include <utility>

#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::responses {
namespace {

// Gives an empty view when "type" is missing or not a string. An empty type is never a call type,
// so such an item always passes the limit.
std::string_view type_of(const json::Value& item) {
  const std::string* type = json::string_member(item, "type");
  return type != nullptr ? std::string_view(*type) : std::string_view();
}

}  // namespace

// With no limit, or any type other than the two client-run call types, the item stays and is not
// counted. Example: max 2 over call, message, call, call: admitted_ goes 1, the message passes,
// then 2, and the third call is refused with cut_ set.
bool ToolCallLimit::admit(std::string_view type) {
  if (!max_ || (type != "function_call" && type != "tool_search_call")) return true;
  if (admitted_ < *max_) {
    ++admitted_;
    return true;
  }
  // admitted_ stays at the maximum from here on, so every later call is refused too. A maximum of
  // 0 refuses every call.
  cut_ = true;
  return false;
}

void apply_output_rules(ResponseObject& object, const EchoedSettings& echo) {
  // The prefix goes in before the limit runs, so any calls among the prefix items count first
  // against the allowance.
  if (object.status == "completed" && !echo.prefix_items.empty()) {
    object.output.insert(object.output.begin(), echo.prefix_items.begin(), echo.prefix_items.end());
  }
  if (echo.max_tool_calls) {
    // One limit spans both vectors, values first and then records, so the records only get what
    // the values left over.
    ToolCallLimit limit(echo.max_tool_calls);
    std::erase_if(object.output, [&](const json::Value& item) { return !limit.admit(type_of(item)); });
    std::erase_if(object.typed_output, [&](const ResponsesOutputItem& item) { return !limit.admit(item.type); });
    // The flag is only ever set here, never cleared, so a cut that a stream recorded earlier
    // survives.
    if (limit.cut()) object.cut_at_tool_limit = true;
  }
  // Either cause makes the object incomplete and drops completed_at, so it is written as null even
  // just after finish() stamped it.
  if (object.cut_at_tool_limit) {
    object.status = "incomplete";
    object.completed_at.reset();
  }
}

namespace {

void string_or_null(json::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}

void number_or_null(json::Writer& w, const std::optional<std::uint32_t>& v) {
  if (v) w.u64(*v);
  else w.null();
}

// A sampling setting: the request's when it is a finite number, else 1,
// the default of both APIs.
void finite_or_one(json::Writer& w, const std::optional<double>& v) {
  // NaN and infinity are not valid JSON numbers, so they fall back to the literal 1.0 as well.
  if (v && std::isfinite(*v)) w.f64(*v);
  else w.raw("1.0");
}

// Unlike string_or_null(), an unset value leaves out the key entirely.
void string_if_set(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

// The request's tools as a response echoes them: as given, a function tool
// with the members a response's function tool always has ("parameters"
// and "strict", null unless given); a member it may go without (its
// "description") stays out unless given.
std::string echoed_tools(const std::vector<json::Value>& tools) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const json::Value& tool : tools) {
    const std::string* type = json::string_member(tool, "type");
    // Tools with no string type, tools of another type and function tools that already have both
    // members are written unchanged. Only an incomplete function tool is copied. Example:
    // {"type":"function","name":"f"} gains "parameters": null and "strict": null and still has no
    // "description".
    if (type == nullptr || *type != "function" || (tool.contains("parameters") && tool.contains("strict"))) {
      w.value(tool);
      continue;
    }
    json::Value echoed = tool;
    if (!echoed.contains("parameters")) echoed["parameters"] = nullptr;
    if (!echoed.contains("strict")) echoed["strict"] = nullptr;
    w.value(echoed);
  }
  w.end_array();
  // Returns an array text that write_response() embeds as raw JSON.
  return out;
}

// The object's own members, one writer each, shared by both forms of
// write_response().
void write_completed_at(json::Writer& w, const ResponseObject& object) {
  w.key("completed_at");
  if (object.completed_at) w.u64(*object.completed_at);
  else w.null();
}

void write_error(json::Writer& w, const ResponseObject& object) {
  w.key("error");
  if (!object.error) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("code");
  w.string(object.error->code);
  w.key("message");
  w.string(object.error->message);
  w.end_object();
}

void write_incomplete_details(json::Writer& w, const ResponseObject& object) {
  w.key("incomplete_details");
  if (!object.cut_at_tool_limit) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("reason");
  w.string("max_tool_calls");
  w.end_object();
}

// Values come before records, the same order that apply_output_rules() counts in and that
// output_item_ids() lists.
void write_output(json::Writer& w, const ResponseObject& object) {
  w.key("output");
  w.begin_array();
  for (const json::Value& item : object.output) w.value(item);
  for (const ResponsesOutputItem& item : object.typed_output) item.write(w);
  w.end_array();
}

void write_usage(json::Writer& w, const ResponseObject& object) {
  w.key("usage");
  if (object.usage) object.usage->write(w);
  else w.null();
}

// Every own member, in the order of their keys.
void write_own_members(json::Writer& w, const ResponseObject& object) {
  write_completed_at(w, object);
  w.key("created_at");
  w.u64(object.created_at);
  write_error(w, object);
  w.key("id");
  w.string(object.id);
  write_incomplete_details(w, object);
  w.key("model");
  w.string(object.model);
  w.key("object");
  w.string("response");
  write_output(w, object);
  w.key("status");
  w.string(object.status);
  write_usage(w, object);
}

}  // namespace

std::string write_response(const ResponseObject& object, const EchoedSettings& echo) {
  // The tools text is fetched first so that its length can go into the reservation below.
  const std::string& tools = echo.tools.text(echoed_tools);
  std::string out;
  out.reserve(896 + tools.size());
  json::Writer w(out);
  // Own members and echoed settings are interleaved so that every key is in sorted order. A new
  // member has to be written at its sorted place.
  w.begin_object();
  w.key("background");
  w.boolean(echo.background);
  write_completed_at(w, object);
  // The member appears only for a conversation turn; without one it is left out rather than
  // written as null.
  if (echo.conversation_id) {
    w.key("conversation");
    w.begin_object();
    w.key("id");
    w.string(*echo.conversation_id);
    w.key("object");
    w.string("conversation");
    w.end_object();
  }
  w.key("created_at");
  w.u64(object.created_at);
  write_error(w, object);
  // Not a request setting here: the standard's default.
  w.key("frequency_penalty");
  w.raw("0.0");
  w.key("id");
  w.string(object.id);
  write_incomplete_details(w, object);
  w.key("instructions");
  string_or_null(w, echo.instructions);
  w.key("max_output_tokens");
  number_or_null(w, echo.max_output_tokens);
  w.key("max_tool_calls");
  number_or_null(w, echo.max_tool_calls);
  w.key("metadata");
  w.begin_object();
  for (const auto& [key, value] : echo.metadata) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  w.key("model");
  w.string(object.model);
  w.key("object");
  w.string("response");
  write_output(w, object);
  w.key("parallel_tool_calls");
  w.boolean(echo.parallel_tool_calls);
  w.key("presence_penalty");
  w.raw("0.0");
  w.key("previous_response_id");
  string_or_null(w, echo.previous_response_id);
  w.key("prompt_cache_key");
  string_or_null(w, echo.prompt_cache_key);
  // Left out when unset, unlike the nearby settings, which are written as null.
  string_if_set(w, "prompt_cache_retention", echo.prompt_cache_retention);
  w.key("reasoning");
  if (echo.reasoning) {
    // The members the request gave: both may go without.
    w.begin_object();
    string_if_set(w, "effort", echo.reasoning->effort);
    string_if_set(w, "summary", echo.reasoning->summary);
    w.end_object();
  } else {
    w.null();
  }
  w.key("safety_identifier");
  string_or_null(w, echo.safety_identifier);
  w.key("service_tier");
  if (echo.service_tier) w.string(*echo.service_tier);
  else w.raw(R"("default")");
  w.key("status");
  w.string(object.status);
  w.key("store");
  w.boolean(echo.store);
  w.key("temperature");
  finite_or_one(w, echo.temperature);
  w.key("text");
  // "text" and "tool_choice" are echoed as given. When absent, their defaults are written instead.
  if (echo.text) {
    w.value(*echo.text);
  } else {
    w.raw(R"({"format":{"type":"text"}})");
  }
  w.key("tool_choice");
  if (echo.tool_choice) {
    w.value(*echo.tool_choice);
  } else {
    w.string("auto");
  }
  w.key("tools");
  w.raw(tools);
  // A request that sets it is refused: always the default.
  w.key("top_logprobs");
  w.raw("0");
  w.key("top_p");
  finite_or_one(w, echo.top_p);
  w.key("truncation");
  w.string(echo.truncation);
  write_usage(w, object);
  w.end_object();
  return out;
}

std::string write_response(const ResponseObject& object, const json::Value& stored) {
  std::string own;
  json::Writer w(own);
  w.begin_object();
  write_own_members(w, object);
  w.end_object();
  // A stored value that is not an object is ignored, and only the own members come back.
  if (!stored.is_object()) return own;
  json::Value merged = stored;
  // Our own text: it reads back.
  json::Value members = *json::parse(own);
  // Each own member replaces the stored member with the same key, including those written as null
  // (error, usage, completed_at). Stored keys with no own counterpart, such as the echoed
  // settings, keep their stored values.
  for (auto& [key, value] : members.items()) merged[key] = std::move(value);
  return json::to_string(merged);
}

ResponseObject stored_object(const json::Value& stored, std::string status) {
  const json::Value* created = json::member(stored, "created_at");
  // created_at is taken only when it is an unsigned integer; a negative, fractional or missing
  // value gives 0.
  return ResponseObject{.id = json::string_member_or(stored, "id", "resp_unknown"),
                        .model = json::string_member_or(stored, "model", "unknown"),
                        .status = std::move(status),
                        .created_at = created != nullptr && created->is_number_unsigned()
                                          ? created->get<std::uint64_t>()
                                          : 0};
}

// There is one entry per item, so each id lines up with its item's position in the output. An item
// without a string "id" gives "".
std::vector<std::string> output_item_ids(const ResponseObject& object) {
  std::vector<std::string> ids;
  ids.reserve(object.output.size() + object.typed_output.size());
  for (const json::Value& item : object.output) ids.push_back(json::string_member_or(item, "id", ""));
  for (const ResponsesOutputItem& item : object.typed_output) ids.push_back(item.id.value_or(std::string()));
  return ids;
}

}  // namespace morlith::responses
