// File: responses/echo.hpp
//
// EchoedSettings: what every response object of one create-response
// request repeats of that request (its sampling settings, tools, flags and
// metadata, as given or defaulted), with the request's time and the output
// items the gateway produced before the upstream call (a local search's
// results). Built once, when the request is prepared; the response writer
// (responses/object.hpp) puts it into each object the request stores or
// sends.
//
// Example:
//   auto request = ResponsesRequest::decode(R"({"model":"m","input":"hi","store":false})");
//   EchoedSettings echo = EchoedSettings::of(*request, std::nullopt, {}, unix_now_secs());
//   echo.store;          // false
//   echo.tool_choice;    // nullopt: written as "auto"
//   echo.temperature;    // nullopt: written as 1.0
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "types/request.hpp"

namespace morlith::responses {

struct EchoedSettings {
  // Unix seconds, when the request was taken: the creation time of every
  // object of its response.
  std::uint64_t created_at = 0;
  bool background = false;
  // Written as {"id", "object": "conversation"} when set.
  std::optional<std::string> conversation_id;
  std::optional<std::string> instructions;  // the request's, else its "system"
  std::optional<std::uint32_t> max_output_tokens;
  // Also a limit on the function calls of the output (see write_response()).
  std::optional<std::uint32_t> max_tool_calls;
  std::map<std::string, std::string> metadata;
  bool parallel_tool_calls = true;
  std::optional<std::string> previous_response_id;
  std::optional<std::string> prompt_cache_key;        // null unless set
  std::optional<std::string> prompt_cache_retention;  // left out unless set
  // The members given of {"effort", "summary"}, or null.
  std::optional<ReasoningConfig> reasoning;
  std::optional<std::string> safety_identifier;  // null unless set
  std::optional<std::string> service_tier;       // "default" unless set
  bool store = true;
  std::optional<double> temperature;  // 1 unless set and finite
  // {"format": {"type": "text"}} unless set; as given when set.
  std::optional<json::Value> text;
  std::optional<json::Value> tool_choice;  // "auto" unless set
  // Shared with the request: written from one text of them for every
  // request that shares them, a function tool with its "parameters" and
  // "strict" (null unless given).
  RequestTools tools;
  std::optional<double> top_p;  // 1 unless set and finite
  std::string truncation = "disabled";
  // Items that lead the output of a completed response.
  std::vector<json::Value> prefix_items;

  // of()
  //
  // The settings of `request`, taken out of it (its strings and values move
  // over; the request's other members, its input above all, are left as
  // they are), stamped with `created_at`.
  [[nodiscard]] static EchoedSettings of(ResponsesRequest& request, std::optional<std::string> conversation_id,
                                         std::vector<json::Value> prefix_items, std::uint64_t created_at);
};

}  // namespace morlith::responses
