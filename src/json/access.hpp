// File: json/access.hpp
//
// Reading members of untyped values that may be of any shape, without
// exceptions:
//   const json::Value* args = json::member(item, "arguments");   // nullptr if absent
//   const std::string* type = json::string_member(item, "type"); // nullptr unless a string
//   const std::string* name = json::string_member(json::member(&call, "function"), "name");
//   std::string role = json::string_member_or(item, "role", "user");
// For typed records with exact error messages see json/record.hpp.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "json/value_fwd.hpp"

namespace morlith::json {

// member()
//
// The member `key` of `v`, or nullptr when `v` is not an object or has no
// such member. The pointer refers into `v`.
[[nodiscard]] const Value* member(const Value& v, std::string_view key) noexcept;

// member(pointer)
//
// As member() above, for a value that may be missing: nullptr when `v` is
// nullptr. Lets lookups chain without checks in between:
//   json::string_member(json::member(&call, "function"), "name")
[[nodiscard]] const Value* member(const Value* v, std::string_view key) noexcept;

// first_member()
//
// The first of `keys` that the object `v` has, whatever it holds; nullptr
// when it has none of them or is not an object.
[[nodiscard]] const Value* first_member(const Value& v, std::initializer_list<std::string_view> keys) noexcept;

// string_member()
//
// The member `key` of `v` when it is a JSON string, else nullptr. The
// pointer refers into `v`.
[[nodiscard]] const std::string* string_member(const Value& v, std::string_view key) noexcept;

// string_member(pointer): as string_member() above; nullptr when `v` is
// nullptr.
[[nodiscard]] const std::string* string_member(const Value* v, std::string_view key) noexcept;

// string_or()
//
// The string held by `v` when `v` is not null and is a JSON string, else
// `fallback`.
//
// Example:
//   string_or(first_member(v, {"tool", "name"}), "unknown")
[[nodiscard]] std::string string_or(const Value* v, std::string_view fallback);

// string_member_or(): the member `key` of `v` when it is a JSON string, else
// `fallback`.
[[nodiscard]] std::string string_member_or(const Value& v, std::string_view key, std::string_view fallback);

}  // namespace morlith::json
