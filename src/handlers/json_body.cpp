/*
 * Implements the shared checks for JSON request bodies: the content-type test, a refusal that
 * checks the body's syntax once without building a value, the 422 text for a decoder's message,
 * and the plain 200 JSON answer.
 */
#include "handlers/json_body.hpp"

#include "common/ascii.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::handlers {
bool is_json_content_type(std::string_view content_type) noexcept {
  // Parameters after ';' are dropped and the media type trimmed, so "Application/JSON ;
  // charset=utf-8" reads as application/json.
  const std::string_view media = trim_ows(content_type.substr(0, content_type.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos || !iequals(media.substr(0, slash), "application")) return false;
  const std::string_view subtype = media.substr(slash + 1);
  if (iequals(subtype, "json")) return true;
  // The size test needs at least one character before "+json": "application/vnd.api+json" passes,
  // "application/+json" does not.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<http::Response> json_body_refusal(const http::Request& request) {
  const auto type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) {
    return http::text(415, "Expected request with `Content-Type: application/json`");
  }
  json::Reader r(request.body);
  // skip_value() only checks syntax; finish() then refuses anything but white space after the
  // value, as in "{}x".
  if (!r.skip_value() || !r.finish()) {
    return http::text(400, "Failed to parse the request body as JSON: " + r.error().to_string());
  }
  return std::nullopt;
}

http::Response json_shape_refusal(std::string_view message) {
  std::string body = "Failed to deserialize the JSON body into the target type: ";
  body += message;
  return http::text(422, std::move(body));
}

http::Response json_answer(const json::Value& value) { return http::json(200, json::to_string(value)); }

}  // namespace morlith::handlers
