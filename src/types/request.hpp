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
// Copies are deep, but for the tools: those are read-only and shared by
// every copy, and by the requests decoded from the same text of them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"
#include "types/chat.hpp"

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

// A request's "tools", read-only. A coding agent sends the same tools with
// every turn: the requests of one thread decoded from the same text of
// them share one decoded list, and the chat form the translation makes of
// it (chat_form()).
class RequestTools {
 public:
  RequestTools() = default;
  explicit RequestTools(std::vector<json::Value> values);

  [[nodiscard]] const std::vector<json::Value>& values() const noexcept;
  // Reads as the list wherever one is asked for.
  operator const std::vector<json::Value>&() const noexcept { return values(); }
  [[nodiscard]] auto begin() const noexcept { return values().begin(); }
  [[nodiscard]] auto end() const noexcept { return values().end(); }
  [[nodiscard]] std::size_t size() const noexcept { return values().size(); }
  [[nodiscard]] bool empty() const noexcept { return values().empty(); }
  [[nodiscard]] const json::Value& operator[](std::size_t i) const { return values()[i]; }

  // chat_form()
  //
  // `convert` of the values, computed once for every request that shares
  // them; `convert` must be a pure function of the values.
  [[nodiscard]] std::vector<ChatTool> chat_form(
      const std::function<std::vector<ChatTool>(const std::vector<json::Value>&)>& convert) const;

  // text()
  //
  // `write` of the values (a JSON text of them), made once for every
  // request that shares them; `write` must be a pure function of the
  // values. Without a list (no "tools" given): "[]".
  [[nodiscard]] const std::string& text(
      const std::function<std::string(const std::vector<json::Value>&)>& write) const;

  // Whether `other` holds the very same list (not only an equal one).
  [[nodiscard]] bool shares(const RequestTools& other) const noexcept { return shared_ == other.shared_; }

  bool operator==(const RequestTools& other) const { return values() == other.values(); }

  // decode()
  //
  // Reads the request's "tools" at the reader's position as
  // Reader::read_values() does, with its messages; a text this thread
  // decoded lately is not decoded again.
  [[nodiscard]] static bool decode(json::Reader& r, RequestTools& out);

 private:
  struct Shared {
    std::vector<json::Value> values;
    mutable std::once_flag chat_once;
    mutable std::vector<ChatTool> chat;
    mutable std::once_flag text_once;
    mutable std::string text;
  };
  std::shared_ptr<const Shared> shared_;
};

struct ResponsesRequest {
  std::string model;
  ResponsesInput input;
  std::optional<std::string> previous_response_id;
  RequestTools tools;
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
