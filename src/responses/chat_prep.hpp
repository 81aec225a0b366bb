// File: responses/chat_prep.hpp
//
// Small steps of the create-response pipeline between the decoded request
// and the upstream call:
//   newest_input_has_image()  whether the newest input carries an image
//                             (one of the conditions for the vision route);
//   strip_image_payloads()    image payloads cut out of the chat messages of
//                             a request that is not routed to vision;
//   function_tool_names()     the function names of the chat request's
//                             tools, for the log line of the call;
//   redact_tool_secrets()     tools with the values of "authorization" and
//                             "headers" members hidden, for log lines.
//
// Example:
//   ResponsesInput in{std::string("look: data:image/png;base64,AAA")};
//   newest_input_has_image(in);               // true
//   std::vector<ChatMessage> m{{.role = "user", .content = "look: data:image/png;base64,AAA"}};
//   strip_image_payloads(m);                  // content "look:"
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"
#include "types/request.hpp"

namespace morlith::responses {

// newest_input_has_image()
//
// Plain text: it contains "data:image/". A list: false when empty; else the
// last item decides: a string "content" by containing "data:image/", an
// array "content" by holding an element whose "type" is "input_image" or
// "image_url", any other "content" gives false; without "content", whether
// it has an "image_url" key.
[[nodiscard]] bool newest_input_has_image(const ResponsesInput& input);

// strip_image_payloads()
//
// For each message: a string content holding "data:image/" keeps only the
// text before it, trimmed of Unicode white space; an array content becomes the
// concatenation of the "text" strings of its parts of type "text" (the
// empty string when there are none); other contents stay.
void strip_image_payloads(std::vector<ChatMessage>& messages);

// function_tool_names()
//
// The "name" strings inside the "function" objects of `tools`, joined with
// ", " (tools without one are skipped).
[[nodiscard]] std::string function_tool_names(const std::vector<ChatTool>& tools);

// redact_tool_secrets()
//
// A copy of `tools` in which the value of every object member named
// "authorization" or "headers" (any ASCII case, at any depth) is replaced
// by "[redacted]". MCP tools carry access tokens there.
[[nodiscard]] json::Value redact_tool_secrets(const std::vector<json::Value>& tools);

}  // namespace morlith::responses
