// File: http/response_head.hpp (internal to the http module)
//
// The head of a whole answer (one held in memory, not an event stream),
// written straight into one string: the status line, the content type, the
// handler's fields as given, the connection's fate and the body's length,
// byte for byte as Beast's serializer writes the same message. The common
// answer is then written without building a Beast message at all.
//
// Example:
//   if (auto head = whole_response_head(res, req.version, keep_alive)) {
//     write *head, then res.body, in one gather write
//   } else {
//     Beast's message and serializer
//   }
#pragma once

#include <optional>
#include <string>

#include "http/response.hpp"

namespace morlith::http::detail {

// whole_response_head()
//
// The head of `res` answering a request of HTTP `version` (10, 11), with
// "Connection: close" (HTTP/1.1) or "Connection: keep-alive" (HTTP/1.0) as
// `keep_alive` asks and "Content-Length" of the body. Nothing when the
// answer needs the general writer: a status that carries no body (1xx, 204,
// 304), or a handler's own framing field (Connection, Content-Length,
// Transfer-Encoding), which the serializer would rewrite.
[[nodiscard]] std::optional<std::string> whole_response_head(const Response& res, unsigned version, bool keep_alive);

}  // namespace morlith::http::detail
