// File: responses/route.hpp
//
// The address and header fields of a call to a Chat Completions upstream:
//   join_base()         puts the one "/" between an upstream base URL and a
//                       relative path;
//   upstream_headers()  "Content-Type" and "Authorization" of a call, or
//                       nothing for a key that cannot be sent.
//
// Example:
//   join_base("http://h/v1") + "chat/completions";   // "http://h/v1/chat/completions"
//   upstream_headers("sk", true);   // {Content-Type: application/json, Authorization: Bearer sk}
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morlith::responses {

// join_base()
//
// `base` with a trailing "/" ensured: unchanged when it already ends in
// "/", else followed by "/" (so "" gives "/").
[[nodiscard]] std::string join_base(std::string_view base);

// upstream_headers()
//
// The header fields of an upstream call: "Authorization: Bearer <key>" when
// `api_key` is not empty, and "Content-Type: application/json" when
// `json_body`. Nothing when the key holds CR or LF (such a key cannot be
// sent; callers treat it as a failed send).
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> upstream_headers(
    std::string_view api_key, bool json_body);

}  // namespace morlith::responses
