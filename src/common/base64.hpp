// File: common/base64.hpp
//
// Base64 in the standard alphabet with "=" padding (RFC 4648 section 4),
// over OpenSSL's block coder: data URLs of uploaded files, the rank tables
// of the tokenizer and the content of compaction items.
//
// Example:
//   base64_encode("hi")          // "aGk="
//   std::string bytes;
//   base64_decode("aGk=", bytes) // true, bytes == "hi"
//   base64_decode("aGk", bytes)  // false: not whole groups of four
#pragma once

#include <string>
#include <string_view>

namespace morlith {

// base64_encode()
//
// The padded base64 text of `bytes`, on one line. Never fails.
//
// Example: base64_encode("hi") == "aGk="
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// base64_decode()
//
// Decodes the padded base64 text `text` into `out` (its buffer reused).
// Returns false, `out` then holding nothing of use, when `text` is not
// whole groups of four characters of the alphabet, with "=" only as the
// padding of the last group, and no white space. The empty text decodes
// to the empty string.
[[nodiscard]] bool base64_decode(std::string_view text, std::string& out);

}  // namespace morlith
