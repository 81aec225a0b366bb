/*
 * Loopback checks: the host check splits a Host value into a name and an optional port, checks the
 * port's digits, then compares the name. The origin check strips an http or https scheme and
 * reuses the host check. The request check applies both to the first Host and to every Origin
 * field.
 */
#include "http/local_only.hpp"

#include <string>

#include "common/ascii.hpp"

namespace morlith::http {

bool is_loopback_host(std::string_view host) noexcept {
  std::string_view name = host;
  std::string_view port;
  // A bracketed IPv6 literal keeps its brackets in the name: "[::1]:8080" gives name "[::1]" and
  // port "8080", and a bare "[::1]" has no port.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // Splits at the first colon, so an unbracketed "::1" yields an empty name and is refused.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  // An absent port passes this check. A port of six or more characters, or one with any non-digit,
  // is refused.
  if (port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return name == "127.0.0.1" || iequals(name, "localhost") || name == "[::1]";
}

bool is_loopback_origin(std::string_view origin) noexcept {
  std::string_view rest;
  if (origin.size() > 7 && iequals(origin.substr(0, 7), "http://")) {
    rest = origin.substr(7);
  } else if (origin.size() > 8 && iequals(origin.substr(0, 8), "https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  return is_loopback_host(rest);
}

std::optional<Response> require_local_client(const Request& request) {
  const auto host = request.header("host");
  bool ok = host && is_loopback_host(*host);
  if (ok) {
    for (const Header& h : request.headers) {
      if (iequals(h.name, "origin") && !is_loopback_origin(h.value)) {
        ok = false;
        break;
      }
    }
  }
  if (ok) return std::nullopt;
  return json(403, std::string(kNotLocalBody));
}

Guard local_only_guard() {
  return [](const Request& request) { return require_local_client(request); };
}

}  // namespace morlith::http
