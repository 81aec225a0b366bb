// File: responses/object.hpp
//
// The one writer of the response objects the create-response service
// stores and sends:
//   ResponseObject      what an object holds of its own: id, model, status,
//                       time, output, usage, error;
//   write_response()    that object with the request's echoed settings
//                       (responses/echo.hpp), as JSON text, its members in
//                       the order of their keys;
//   created_response()  the short object of "response.created":
//                       {"id", "status": "in_progress", "model"};
//   responses_usage()   a chat usage as the response's usage.
//
// Example:
//   ResponseObject failed{.id = ctx.response_id, .model = ctx.model, .status = "failed",
//                         .created_at = ctx.echo.created_at};
//   failed.error = ResponseError{"connection_error", "refused"};
//   std::string text = write_response(failed, ctx.echo);
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "responses/context.hpp"
#include "responses/echo.hpp"
#include "types/output.hpp"
#include "types/reply.hpp"

namespace morlith::responses {

struct ResponseError {
  std::string code;
  std::string message;
};

struct ResponseObject {
  std::string_view id;
  std::string_view model;
  std::string status;
  std::uint64_t created_at = 0;
  // The output: the items held as values, then those held as records.
  std::vector<json::Value> output{};
  std::vector<ResponsesOutputItem> typed_output{};
  std::optional<ResponsesUsage> usage{};  // no "usage" member when absent
  std::optional<ResponseError> error{};   // "error": {"code", "message"}, else null
  // Set when the limit on tool calls cut the output: "incomplete_details"
  // is then {"reason": "max_tool_calls"}, else null.
  bool cut_at_tool_limit = false;
};

// write_response()
//
// First applies the output rules of `echo` to `object`, which is left as it
// was written: its prefix items lead the output of a "completed" object;
// with a `max_tool_calls` limit, the items of type "function_call" past
// the limit are dropped (other items stay in place), and an object that
// lost any is "incomplete", cut at the tool limit. Then writes the object:
// its own members, the echoed settings ("tools" as the tools' shared text)
// and "object": "response", in the order of their keys.
[[nodiscard]] std::string write_response(ResponseObject& object, const EchoedSettings& echo);

[[nodiscard]] json::Value created_response(const Context& ctx);

[[nodiscard]] ResponsesUsage responses_usage(const ChatUsage& usage);

}  // namespace morlith::responses
