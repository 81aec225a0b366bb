/*
 * Safe lookups into untyped JSON values. Each getter returns nullptr, or a fallback copy, when the
 * shape does not match, so it never throws. The pointer overloads pass nullptr straight through,
 * which lets lookups chain, and the `_or` helpers copy the found string out.
 */
#include "json/access.hpp"

#include "json/value.hpp"

namespace morlith::json {

const Value* member(const Value& v, std::string_view key) noexcept {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  // The address points at the stored element, so it lives only as long as `v` is unchanged.
  return it == v.end() ? nullptr : &*it;
}

const Value* member(const Value* v, std::string_view key) noexcept {
  return v != nullptr ? member(*v, key) : nullptr;
}

const Value* first_member(const Value& v, std::initializer_list<std::string_view> keys) noexcept {
  for (std::string_view key : keys) {
    if (const Value* m = member(v, key)) return m;
  }
  return nullptr;
}

const std::string* string_member(const Value& v, std::string_view key) noexcept {
  const Value* m = member(v, key);
  // A member that exists but holds a number, null or a container counts as absent here.
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const std::string* string_member(const Value* v, std::string_view key) noexcept {
  return v != nullptr ? string_member(*v, key) : nullptr;
}

std::string string_or(const Value* v, std::string_view fallback) {
  // Returns a copy, so the result outlives `v`.
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string(fallback);
}

std::string string_member_or(const Value& v, std::string_view key, std::string_view fallback) {
  const std::string* s = string_member(v, key);
  return s != nullptr ? *s : std::string(fallback);
}

}  // namespace morlith::json
