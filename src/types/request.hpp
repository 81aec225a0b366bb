// File: types/request.hpp
//
// The typed create-response request: ResponsesRequest, its input
// (ResponsesInput) and its reasoning options (ReasoningConfig). Decoded from
// the request body with the typed reader's messages; never written back.
//
// Example:
//   auto req = ResponsesRequest::decode(R"({"model":"m","input":"hi"})");
//   req->input.is_text();                          // true
//   ResponsesRequest::decode("{}").error().to_string();
//       // "missing field `model` at line 1 column 2"
//
// Copies are deep: a copied request shares nothing with the original.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace morlith::json {
class Reader;
}

namespace morlith {

// A request's "input": a plain text or a list of items held untyped.
struct ResponsesInput {
  std::variant<std::string, std::vector<json::Value>> value{std::vector<json::Value>{}};

  [[nodiscard]] bool is_text() const noexcept { return value.index() == 0; }
  [[nodiscard]] const std::string& text() const { return std::get<0>(value); }
  [[nodiscard]] const std::vector<json::Value>& items() const { return std::get<1>(value); }
  [[nodiscard]] std::vector<json::Value>& items() { return std::get<1>(value); }

  bool operator==(const ResponsesInput&) const = default;
};

struct ReasoningConfig {
  std::optional<std::string> effort;
  std::optional<std::string> summary;

  bool operator==(const ReasoningConfig&) const = default;
};

struct ResponsesRequest {
  std::string model;
  ResponsesInput input;
  std::optional<std::string> previous_response_id;
  std::vector<json::Value> tools;
  bool stream = false;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::string> system;
  std::optional<std::string> instructions;
  std::optional<ReasoningConfig> reasoning;
  std::optional<json::Value> tool_choice;
  std::optional<bool> store;
  std::optional<std::map<std::string, std::string>> metadata;
  std::optional<std::string> truncation;
  std::optional<bool> background;
  std::optional<json::Value> conversation;
  std::optional<std::vector<std::string>> include;
  std::optional<bool> include_obfuscation;
  std::optional<std::uint32_t> max_tool_calls;
  std::optional<bool> parallel_tool_calls;
  std::optional<json::Value> prompt;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> prompt_cache_retention;
  std::optional<std::string> safety_identifier;
  std::optional<std::string> service_tier;
  std::optional<json::Value> stream_options;
  std::optional<json::Value> text;
  std::optional<std::uint32_t> top_logprobs;
  std::optional<std::string> user;

  // decode()
  //
  // Decodes a whole request body (one JSON object, or the positional array
  // of the 30 fields). On failure the error holds the decoder's message and
  // the position where the reader stopped; nothing partial is returned.
  [[nodiscard]] static std::expected<ResponsesRequest, json::DecodeError> decode(std::string_view body);

  // decode_from()
  //
  // Decodes one request value at the reader's position (for embedding).
  [[nodiscard]] static bool decode_from(json::Reader& r, ResponsesRequest& out);

  bool operator==(const ResponsesRequest&) const = default;
};

}  // namespace morlith
