/*
 * Checks a request's Authorization header against a configured client key and builds a fixed 401
 * JSON answer on refusal. require_client_auth lets through two exact paths and everything when the
 * key is empty. It refuses values with control or non-ASCII bytes, then asks
 * authorization_matches, which strips the Bearer prefix and blanks before comparing.
 * client_auth_guard wraps the check as a router guard over a shared key.
 */
#include "http/client_auth.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace morlith::http {
namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

Response unauthorized() { return json(401, std::string(kInvalidApiKeyBody)); }

}  // namespace

bool authorization_matches(std::string_view header_value, std::string_view expected) noexcept {
  std::string_view v = header_value;
  // For "Bearer  sk-1" the prefix goes first, and the extra space is then removed by the trim
  // below.
  if (v.size() >= 7 && (v.starts_with("Bearer ") || v.starts_with("bearer "))) v.remove_prefix(7);
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  // A length mismatch returns at once; only values of the expected length go through the
  // constant-time compare.
  if (v.size() != expected.size()) return false;
  if (v.empty()) return true;
  return CRYPTO_memcmp(v.data(), expected.data(), v.size()) == 0;
}

std::optional<Response> require_client_auth(const Request& request, std::string_view client_api_key) {
  if (request.path == "/v1" || request.path == "/health") return std::nullopt;
  if (client_api_key.empty()) return std::nullopt;
  const auto value = request.header("authorization");
  if (!value) return unauthorized();
  for (const char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the one byte allowed below 0x20.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return unauthorized();
  }
  if (!authorization_matches(*value, client_api_key)) return unauthorized();
  return std::nullopt;
}

Guard client_auth_guard(std::shared_ptr<const std::string> client_api_key) {
  return [key = std::move(client_api_key)](const Request& request) {
    return require_client_auth(request, key ? std::string_view(*key) : std::string_view());
  };
}

}  // namespace morlith::http
