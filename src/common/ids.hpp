// ids.hpp
//
// Identifiers of the gateway's objects: a prefix followed by the 32
// lower-case hexadecimal digits (no hyphens) of a random version-4 UUID taken
// from the kernel's cryptographic random source (getrandom(2)), drawn a few
// kilobytes at a time into a buffer of each thread, so that making an id
// takes no lock and, mostly, no system call. A forked child never repeats
// its parent's bytes.
//
// Example:
//   std::string id = new_id("resp_");   // "resp_3f2b...", 37 characters
#pragma once

#include <string>
#include <string_view>

namespace morlith {

// uuid_v4_hex()
//
// Returns the 32 lower-case hexadecimal digits of a new random version-4
// UUID. Never fails. Thread-safe.
[[nodiscard]] std::string uuid_v4_hex();

// new_id()
//
// Returns `prefix` followed by `uuid_v4_hex()`. Never fails. Thread-safe.
// Example: new_id("file_") -> "file_0e6c5c0b7d1a4f7e9a3c2b1d0f9e8d7c".
[[nodiscard]] std::string new_id(std::string_view prefix);

}  // namespace morlith
