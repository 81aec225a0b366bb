// File: responses/object.hpp
//
// The one builder of the response objects the create-response service
// stores and sends:
//   response_object()   {"id", "object": "response", "status", "model",
//                       "output"} of the request in a Context, with "usage"
//                       and "error" when given, completed with the request's
//                       extra object (merge_response_extra());
//   created_response()  the short object of "response.created":
//                       {"id", "status": "in_progress", "model"};
//   usage_object()      a chat usage as {"input_tokens", "output_tokens",
//                       "total_tokens"}.
//
// Example:
//   json::Value queued = response_object(ctx, "queued");
//   json::Value failed = response_object(ctx, "failed", json::Value::array(), std::nullopt,
//                                        ResponseError{"connection_error", "refused"});
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "responses/context.hpp"
#include "types/reply.hpp"

namespace morlith::responses {

struct ResponseError {
  std::string code;
  std::string message;
};

// response_object()
//
// The object described above. The extra object's prefix items go ahead of
// `output` only when `status` is "completed"; its "max_tool_calls" may turn
// a completed object "incomplete" (see responses/extra.hpp).
[[nodiscard]] json::Value response_object(const Context& ctx, std::string_view status,
                                          json::Value output = json::Value::array(),
                                          const std::optional<ChatUsage>& usage = std::nullopt,
                                          const std::optional<ResponseError>& error = std::nullopt);

[[nodiscard]] json::Value created_response(const Context& ctx);

[[nodiscard]] json::Value usage_object(const ChatUsage& usage);

}  // namespace morlith::responses
