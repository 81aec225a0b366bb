// File: support/response_members.hpp
//
// What a typed Responses client reads on every response object, one table
// per kind of object (kRequiredMembers), and the one check of it that
// every test of a written object uses, wherever the object was written
// (answered, stored, queued, replayed, inside an event):
// required_members() walks a response object and the objects inside it
// (usage, output items and their parts, tools, text format).
// response_fixture() is a complete object for tests of code that only
// passes objects on (the event writers, the stored-response replay).
//
// Example:
//   EXPECT_TRUE(required_members(json_of(answer.body)));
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
    {"reasoning_text", {"text", "type"}},
    {"summary_text", {"text", "type"}},
    {"function tool", {"description", "name", "strict", "type"}},
    {"json_schema format", {"description", "type"}},
};

// The members of `kind` that `value` lacks, as " kind.member" each.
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
  return missing;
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

// required_members()
//
// Whether `response` is an object with "object": "response" and every
// member of the table for each object inside it: the usage (unless null)
// and its details, each output item's parts (a message's, a reasoning
// item's "content" and "summary", each part by its type), a reasoning
// item, each function tool and a "json_schema" text format.
inline ::testing::AssertionResult required_members(const json::Value& response) {
  if (!response.is_object()) return ::testing::AssertionFailure() << "not an object: " << json::to_string(response);
  std::string missing = missing_members("response", response);
  if (auto object = response.find("object"); object != response.end() && *object != "response") {
    missing += " object: " + json::to_string(*object);
  }
  if (auto usage = response.find("usage"); usage != response.end() && !usage->is_null()) {
    missing += missing_members("usage", *usage);
    for (const char* details : {"input_tokens_details", "output_tokens_details"}) {
      auto d = usage->is_object() ? usage->find(details) : usage->end();
      if (d != usage->end()) missing += missing_members(details, *d);
    }
  }
  if (auto output = response.find("output"); output != response.end() && output->is_array()) {
    for (const json::Value& item : *output) {
      const std::string type = type_of(item);
      if (type == "message") missing += missing_in_parts(item, "content");
      if (type == "reasoning") {
        missing += missing_members("reasoning", item);
        missing += missing_in_parts(item, "content");
        missing += missing_in_parts(item, "summary");
      }
    }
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
