// File: common/url_text.hpp
//
// Keeping credentials out of URLs that are shown or logged:
//   without_userinfo("https://u:p@host/x")  -> "https://host/x"
//   url_userinfo("https://u:p@host/x")      -> "u:p"
// Works on the text alone, so it also covers URLs that do not parse.
#pragma once

#include <string>
#include <string_view>

namespace morlith {

// url_userinfo()
//
// The user name and password part of the authority of `url` (before the
// last '@' of the authority), or "" when there is none. The authority starts
// after "://", or at the start of a text without a scheme, and ends at the
// first '/', '?' or '#'. The view points into `url`.
//
// Example:
//   url_userinfo("http://user@h:8080")  // == "user"
//   url_userinfo("http://h/a@b")        // == ""
[[nodiscard]] std::string_view url_userinfo(std::string_view url) noexcept;

// without_userinfo()
//
// `url` with the user name and password (and their '@') removed from its
// authority; any other text comes back unchanged.
//
// Example:
//   without_userinfo("https://u:p@api.example/v1?x=@")  // == "https://api.example/v1?x=@"
//   without_userinfo("u:p@host:1")                       // == "host:1"
[[nodiscard]] std::string without_userinfo(std::string_view url);

}  // namespace morlith
