// File: support/response_members.hpp
//
// What a typed Responses client reads on every response object, one table
// per kind of object (kRequiredMembers), the members it takes as missing
// but never as null (kNeverNull) and the error codes it knows
// (kErrorCodes), and the one check of them that every test of a written
// object uses, wherever the object was written (answered, stored, queued,
// replayed, inside an event): required_members() walks a response object
// and the objects inside it (error, usage, output items and their parts,
// tools, text format). The same for the events of a stream, one row per
// event type (kEventMembers), checked by event_members().
// response_fixture() is a complete object for tests of code that only
// passes objects on (the event writers, the stored-response replay).
//
// Example:
//   EXPECT_TRUE(required_members(json_of(answer.body)));
//   EXPECT_TRUE(event_members(event.name, event.data));
#pragma once

#include <gtest/gtest.h>

#include <vector>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace morlith::testing_support {

struct RequiredMembers {
  std::string_view kind;
  std::vector<std::string_view> members;
};

inline const RequiredMembers kRequiredMembers[] = {
    {"response",
     {"background", "completed_at", "created_at", "error", "frequency_penalty", "id", "incomplete_details",
      "instructions", "max_output_tokens", "max_tool_calls", "metadata", "model", "object", "output",
      "parallel_tool_calls", "presence_penalty", "previous_response_id", "prompt_cache_key", "reasoning",
      "safety_identifier", "service_tier", "status", "store", "temperature", "text", "tool_choice", "tools",
      "top_logprobs", "top_p", "truncation", "usage"}},
    {"usage", {"input_tokens", "input_tokens_details", "output_tokens", "output_tokens_details", "total_tokens"}},
    {"input_tokens_details", {"cache_write_tokens", "cached_tokens"}},
    {"output_tokens_details", {"reasoning_tokens"}},
    {"output_text", {"annotations", "logprobs", "text", "type"}},
    {"reasoning", {"content", "id", "summary", "type"}},
    {"function_call", {"arguments", "call_id", "name", "type"}},
    {"tool_search_call", {"arguments", "call_id", "execution", "id", "status", "type"}},
    {"reasoning_text", {"text", "type"}},
    {"summary_text", {"text", "type"}},
    {"function tool", {"name", "parameters", "strict", "type"}},
    {"json_schema format", {"name", "schema", "type"}},
    {"error", {"code", "message"}},
};

// Members that may be left out but, when present, are never null.
inline const RequiredMembers kNeverNull[] = {
    {"json_schema format", {"description"}},
    {"function_call", {"id", "namespace", "status"}},
    {"tool_search_call", {"created_by"}},
};

// The codes of a response's "error" that typed clients decode, and the one
// the API sends for a request that exceeds the model's context, which
// agent clients act on (the SDK's own list leaves it out).
inline constexpr std::string_view kErrorCodes[] = {
    "server_error", "rate_limit_exceeded", "context_length_exceeded", "invalid_prompt", "vector_store_timeout", "invalid_image",
    "invalid_image_format", "invalid_base64_image", "invalid_image_url", "image_too_large", "image_too_small",
    "image_parse_error", "image_content_policy_violation", "invalid_image_mode", "image_file_too_large",
    "unsupported_image_media_type", "empty_image_file", "failed_to_download_image", "image_file_not_found",
};

// The members of each stream event, by its type.
inline const RequiredMembers kEventMembers[] = {
    {"response.created", {"response", "sequence_number", "type"}},
    {"response.in_progress", {"response", "sequence_number", "type"}},
    {"response.completed", {"response", "sequence_number", "type"}},
    {"response.incomplete", {"response", "sequence_number", "type"}},
    {"response.failed", {"response", "sequence_number", "type"}},
    {"response.output_item.added", {"item", "output_index", "sequence_number", "type"}},
    {"response.output_item.done", {"item", "output_index", "sequence_number", "type"}},
    {"response.content_part.added", {"content_index", "item_id", "output_index", "part", "sequence_number", "type"}},
    {"response.content_part.done", {"content_index", "item_id", "output_index", "part", "sequence_number", "type"}},
    {"response.output_text.delta",
     {"content_index", "delta", "item_id", "logprobs", "output_index", "sequence_number", "type"}},
    {"response.output_text.done",
     {"content_index", "item_id", "logprobs", "output_index", "sequence_number", "text", "type"}},
    {"response.reasoning_summary_part.added",
     {"item_id", "output_index", "part", "sequence_number", "summary_index", "type"}},
    {"response.reasoning_summary_part.done",
     {"item_id", "output_index", "part", "sequence_number", "summary_index", "type"}},
    {"response.reasoning_summary_text.delta",
     {"delta", "item_id", "output_index", "sequence_number", "summary_index", "type"}},
    {"response.reasoning_summary_text.done",
     {"item_id", "output_index", "sequence_number", "summary_index", "text", "type"}},
    {"response.function_call_arguments.delta", {"delta", "item_id", "output_index", "sequence_number", "type"}},
    {"response.function_call_arguments.done",
     {"arguments", "item_id", "name", "output_index", "sequence_number", "type"}},
};

// The members of `kind` that `value` lacks, as " kind.member" each, and
// those it holds as null that may not be, as " kind.member=null".
inline std::string missing_members(std::string_view kind, const json::Value& value) {
  std::string missing;
  for (const RequiredMembers& table : kRequiredMembers) {
    if (table.kind != kind) continue;
    for (std::string_view member : table.members) {
      if (!value.is_object() || !value.contains(std::string(member))) {
        missing += " " + std::string(kind) + "." + std::string(member);
      }
    }
  }
  for (const RequiredMembers& table : kNeverNull) {
    if (table.kind != kind || !value.is_object()) continue;
    for (std::string_view member : table.members) {
      auto found = value.find(std::string(member));
      if (found != value.end() && found->is_null()) missing += " " + std::string(kind) + "." + std::string(member) + "=null";
    }
  }
  return missing;
}

// The error of a failed response: its members, and a code of kErrorCodes.
inline std::string missing_in_error(const json::Value& error) {
  std::string missing = missing_members("error", error);
  auto code = error.is_object() ? error.find("code") : error.end();
  if (code == error.end()) return missing;
  for (std::string_view known : kErrorCodes) {
    if (code->is_string() && code->get_ref<const std::string&>() == known) return missing;
  }
  return missing + " error.code: " + json::to_string(*code);
}

inline std::string type_of(const json::Value& value) {
  if (!value.is_object()) return {};
  auto type = value.find("type");
  return type != value.end() && type->is_string() ? type->get<std::string>() : std::string();
}

// The parts under `key` of `item`, each checked by its own type where the
// table has one.
inline std::string missing_in_parts(const json::Value& item, const char* key) {
  std::string missing;
  auto parts = item.find(key);
  if (parts == item.end() || !parts->is_array()) return missing;
  for (const json::Value& part : *parts) missing += missing_members(type_of(part), part);
  return missing;
}

// missing_in_item(): what a finished output item lacks (or holds as null)
// of its type's row, and its parts of theirs (a message's "content", a
// reasoning item's "content" and "summary").
inline std::string missing_in_item(const json::Value& item) {
  const std::string type = type_of(item);
  std::string missing = missing_members(type, item);
  if (type == "message") missing += missing_in_parts(item, "content");
  if (type == "reasoning") {
    missing += missing_in_parts(item, "content");
    missing += missing_in_parts(item, "summary");
  }
  return missing;
}

// required_members()
//
// Whether `response` is an object with "object": "response" and every
// member of the table for each object inside it: the error (unless null;
// with a known code), the usage (unless null) and its details, each output
// item (missing_in_item()), each function tool and a "json_schema" text
// format (none of them null where kNeverNull says so).
inline ::testing::AssertionResult required_members(const json::Value& response) {
  if (!response.is_object()) return ::testing::AssertionFailure() << "not an object: " << json::to_string(response);
  std::string missing = missing_members("response", response);
  if (auto object = response.find("object"); object != response.end() && *object != "response") {
    missing += " object: " + json::to_string(*object);
  }
  if (auto error = response.find("error"); error != response.end() && !error->is_null()) {
    missing += missing_in_error(*error);
  }
  if (auto usage = response.find("usage"); usage != response.end() && !usage->is_null()) {
    missing += missing_members("usage", *usage);
    for (const char* details : {"input_tokens_details", "output_tokens_details"}) {
      auto d = usage->is_object() ? usage->find(details) : usage->end();
      if (d != usage->end()) missing += missing_members(details, *d);
    }
  }
  if (auto output = response.find("output"); output != response.end() && output->is_array()) {
    for (const json::Value& item : *output) missing += missing_in_item(item);
  }
  if (auto tools = response.find("tools"); tools != response.end() && tools->is_array()) {
    for (const json::Value& tool : *tools) {
      if (type_of(tool) == "function") missing += missing_members("function tool", tool);
    }
  }
  if (auto text = response.find("text"); text != response.end() && text->is_object()) {
    if (auto format = text->find("format"); format != text->end() && type_of(*format) == "json_schema") {
      missing += missing_members("json_schema format", *format);
    }
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing:" << missing << " in " << json::to_string(response);
}

// event_members()
//
// Whether the event `data` of type `name` has every member of its row of
// kEventMembers (an event type without a row has none to check).
inline ::testing::AssertionResult event_members(std::string_view name, const json::Value& data) {
  std::string missing;
  for (const RequiredMembers& table : kEventMembers) {
    if (table.kind != name) continue;
    for (std::string_view member : table.members) {
      if (!data.is_object() || !data.contains(std::string(member))) missing += " " + std::string(member);
    }
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " lacks" << missing << ": " << json::to_string(data);
}

// response_fixture()
//
// A response object with every member of the table, as the gateway writes
// one of `id` in `status` with `output` and no setting given.
inline json::Value response_fixture(std::string_view id, std::string_view status,
                                    json::Value output = json::Value::array()) {
  return {{"background", false},
          {"completed_at", status == "completed" ? json::Value(2) : json::Value()},
          {"created_at", 1},
          {"error", nullptr},
          {"frequency_penalty", 0.0},
          {"id", id},
          {"incomplete_details", nullptr},
          {"instructions", nullptr},
          {"max_output_tokens", nullptr},
          {"max_tool_calls", nullptr},
          {"metadata", json::Value::object()},
          {"model", "m"},
          {"object", "response"},
          {"output", std::move(output)},
          {"parallel_tool_calls", true},
          {"presence_penalty", 0.0},
          {"previous_response_id", nullptr},
          {"prompt_cache_key", nullptr},
          {"reasoning", nullptr},
          {"safety_identifier", nullptr},
          {"service_tier", "default"},
          {"status", status},
          {"store", true},
          {"temperature", 1.0},
          {"text", {{"format", {{"type", "text"}}}}},
          {"tool_choice", "auto"},
          {"tools", json::Value::array()},
          {"top_logprobs", 0},
          {"top_p", 1.0},
          {"truncation", "disabled"},
          {"usage", nullptr}};
}

}  // namespace morlith::testing_support
