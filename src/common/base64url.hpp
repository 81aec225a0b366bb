// File: common/base64url.hpp
//
// Base64 with the URL- and file-safe alphabet (RFC 4648 section 5: "-" and
// "_" in place of "+" and "/"), written without "=" padding: a text that
// travels inside JSON strings and URLs with nothing to escape.
//
// Example:
//   base64url_encode("hi?>")      // "aGk_Pg"
//   base64url_decode("aGk_Pg")    // "hi?>"
//   base64url_decode("aGk/Pg")    // nullopt: "/" is not of the alphabet
//
// See files/file_refs.hpp for the standard alphabet of data URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morlith {

// base64url_encode()
//
// The unpadded base64url text of `bytes`: 4 characters per 3 bytes, the
// last group shortened to 2 or 3 characters. Never fails.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);

// base64url_decode()
//
// The bytes that `text` encodes, or nullopt when it is not an unpadded
// base64url text: a character outside the alphabet (padding included), a
// length that leaves one character over (length % 4 == 1), or bits left
// over in the last character that are not zero (so each byte string has
// exactly one text). The empty text decodes to the empty string.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace morlith
