// File: types/conversions.hpp
//
// Small pure conversions shared by the request translation, the
// create-response pipeline and the completion log lines:
//   - map_effort():    a Responses reasoning effort -> the Chat request's
//                      `reasoning_effort` and `thinking` options;
//   - fmt_thinking():  a `thinking` object -> "-", "off" or "on" for logs;
//   - format_usage():  an upstream usage -> "in=10 out=5 reason=3 miss=7";
//   - resolve_model(): the client's model name through the model map.
//
// Example:
//   auto [effort, thinking] = map_effort("xhigh");  // "max", {"type":"enabled"}
//   fmt_thinking(thinking);                          // "on"
//   resolve_model("gpt-5", {{"gpt-5", "deepseek-chat"}});  // "deepseek-chat"
//
// None of them keeps state, logs or fails; all are thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "types/reply.hpp"

namespace morlith {

// The reasoning options of a Chat Completions request.
struct EffortOptions {
  std::optional<std::string> reasoning_effort;
  json::Value thinking;  // always {"type": "enabled"} or {"type": "disabled"}

  bool operator==(const EffortOptions&) const = default;
};

// map_effort()
//
// "high" -> ("high", enabled); "xhigh" -> ("max", enabled); anything else
// (absent, "medium", "HIGH", "", ...) -> (absent, disabled). Compared byte
// for byte.
[[nodiscard]] EffortOptions map_effort(std::optional<std::string_view> effort);

// fmt_thinking()
//
// "-" for an absent value, "off" for an object whose "type" is the string
// "disabled", "on" for anything else. The view points into static storage.
[[nodiscard]] std::string_view fmt_thinking(const std::optional<json::Value>& thinking);

// format_usage()
//
// "?" without usage; otherwise "in=<prompt> out=<completion>", then
// " reason=<n>", " hit=<n>" and " miss=<n>", each only when present and not
// zero. Total and cached-token counts are not shown.
// Example: format_usage(u) == "in=10 out=5 reason=3 miss=7"
[[nodiscard]] std::string format_usage(const std::optional<ChatUsage>& usage);

// The model map of the settings: client model name -> upstream model name.
using ModelMap = std::map<std::string, std::string>;

// resolve_model()
//
// The map's value for exactly `requested` (even an empty value), else
// `requested` itself. One lookup: no wildcard, prefix or case folding, and
// a mapped value is not looked up again.
[[nodiscard]] std::string resolve_model(const std::string& requested, const ModelMap& map);

}  // namespace morlith
