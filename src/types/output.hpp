// File: types/output.hpp
//
// The typed Responses object of a blocking answer: ResponsesResponse with
// its output items (ResponsesOutputItem), their content parts (ContentPart)
// and the token usage (ResponsesUsage). These records are only written,
// through to_value(): an untyped json::Value, whose objects keep their keys
// sorted; or straight as text with write(), which gives the text of
// to_value() (keys in sorted order). Absent optional members are left out
// entirely (never written as null), and an item's `content` is left out
// when it has no part.
//
// Example:
//   ResponsesOutputItem item;
//   item.type = "function_call";
//   item.call_id = "c1";
//   item.arguments = R"({"a":1})";
//   json::to_string(item.to_value());  // {"arguments":"{\"a\":1}","call_id":"c1","type":"function_call"}
//
// The builder of these records is translate/blocking_reply.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace morlith {

namespace json {
class Writer;
}
struct ChatUsage;

// An "output_text" part is written with "annotations": [] and "logprobs": []
// as well.
struct ContentPart {
  std::string type;
  std::optional<std::string> text;

  [[nodiscard]] json::Value to_value() const&;
  [[nodiscard]] json::Value to_value() &&;  // moves the texts
  void write(json::Writer& w) const;

  bool operator==(const ContentPart&) const = default;
};

struct ResponsesOutputItem {
  std::string type;
  std::optional<std::string> role;
  std::vector<ContentPart> content;  // written only when not empty
  std::optional<std::vector<ContentPart>> summary;  // a reasoning item's
  std::optional<std::string> id;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<std::string> namespace_name;  // a function call's namespace, written as "namespace"
  std::optional<std::string> server_label;
  std::optional<std::string> arguments;  // JSON text held as a string
  // A tool search call's arguments, written as "arguments" in the JSON
  // they hold (never set together with `arguments`).
  std::optional<json::Value> search_arguments;
  std::optional<std::string> execution;  // a tool search call's: "client"
  std::optional<json::Value> action;     // written as the JSON it holds
  std::optional<std::string> status;
  std::optional<std::string> phase;

  [[nodiscard]] json::Value to_value() const&;
  [[nodiscard]] json::Value to_value() &&;  // moves the texts and the action
  void write(json::Writer& w) const;

  bool operator==(const ResponsesOutputItem&) const = default;
};

// Written with its breakdowns: {"input_tokens", "input_tokens_details":
// {"cache_write_tokens", "cached_tokens"}, "output_tokens",
// "output_tokens_details": {"reasoning_tokens"}, "total_tokens"}.
struct ResponsesUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cache_write_tokens = 0;

  // of()
  //
  // The upstream's usage as the response's: its three counts, the cached
  // and cache-written input tokens of its prompt details and the reasoning
  // tokens of its completion details (each 0 when the upstream gave none).
  [[nodiscard]] static ResponsesUsage of(const ChatUsage& usage);

  [[nodiscard]] json::Value to_value() const;
  void write(json::Writer& w) const;

  bool operator==(const ResponsesUsage&) const = default;
};

struct ResponsesResponse {
  std::string id;
  std::string object = "response";
  std::string model;
  std::vector<ResponsesOutputItem> output;
  ResponsesUsage usage;

  // to_value()
  //
  // The members "id", "object", "model", "output" and "usage" as an
  // untyped object (keys sorted when written). Never fails short of running
  // out of memory; pure, thread-safe on a record that is not being
  // modified. On a record about to go, the texts move into the value
  // instead of being copied (the answer's text among them).
  [[nodiscard]] json::Value to_value() const&;
  [[nodiscard]] json::Value to_value() &&;

  bool operator==(const ResponsesResponse&) const = default;
};

}  // namespace morlith
