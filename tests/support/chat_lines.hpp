// File: support/chat_lines.hpp
//
// chat_lines(): the messages of a Chat Completions request body as short
// lines, for comparing what an upstream received with what a test expects:
// "role:content" (content "" when it is not a text), a tool answer's call
// id in parentheses after the role, the ids of the tool calls in brackets
// at the end.
//
// Example:
//   chat_lines(json_of(R"({"messages":[{"role":"user","content":"hi"},)"
//                      R"({"role":"tool","tool_call_id":"c1","content":"42"}]})"));
//   // {"user:hi", "tool(c1):42"}
#pragma once

#include <string>
#include <vector>

#include "json/value.hpp"

namespace morlith::testing {

inline std::vector<std::string> chat_lines(const json::Value& body) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("messages")) return out;
  for (const json::Value& m : body["messages"]) {
    std::string line = m["role"].get<std::string>();
    if (m.contains("tool_call_id")) line += "(" + m["tool_call_id"].get<std::string>() + ")";
    line += ":" + (m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "");
    if (m.contains("tool_calls")) {
      line += "[";
      for (const json::Value& call : m["tool_calls"]) line += call["id"].get<std::string>();
      line += "]";
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace morlith::testing
