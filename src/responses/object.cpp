#include "responses/object.hpp"

#include <utility>

#include "responses/extra.hpp"

namespace morlith::responses {

const std::string& Context::api_key() const {
  static const std::string kNone;
  return route.api_key ? *route.api_key : kNone;
}

json::Value response_object(const Context& ctx, std::string_view status, json::Value output,
                            const std::optional<ChatUsage>& usage, const std::optional<ResponseError>& error) {
  json::Value object{{"id", ctx.response_id},
                     {"object", "response"},
                     {"status", status},
                     {"model", ctx.model},
                     {"output", std::move(output)}};
  if (usage) object["usage"] = usage_object(*usage);
  if (error) object["error"] = {{"code", error->code}, {"message", error->message}};
  if (ctx.extra.is_null() && ctx.extra_ready) merge_response_extra(object, ctx.extra_ready->value());
  else merge_response_extra(object, extra_value(ctx.extra, ctx.echo_tools));
  return object;
}

json::Value created_response(const Context& ctx) {
  return {{"id", ctx.response_id}, {"status", "in_progress"}, {"model", ctx.model}};
}

json::Value usage_object(const ChatUsage& usage) {
  return {{"input_tokens", usage.prompt_tokens},
          {"output_tokens", usage.completion_tokens},
          {"total_tokens", usage.total_tokens}};
}

}  // namespace morlith::responses
