/*
 * Writes the head of an in-memory response directly into a string. whole_response_head() first
 * refuses what it does not cover, sizes the string from the fields, then appends the status line,
 * Content-Type, the handler's fields, a Connection field only where it differs from the version's
 * default, and Content-Length.
 */
#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <string_view>

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace morlith::http::detail {
namespace {

// Field names are matched without regard to case.
bool framing_field(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::optional<std::string> whole_response_head(const Response& res, unsigned version, bool keep_alive) {
  const unsigned status = res.status;
  // Statuses under 200, 204 and 304 carry no body; statuses over 999 would not fit the three
  // digits written below.
  if (status < 200 || status > 999 || status == 204 || status == 304) return std::nullopt;
  // 64 bytes cover the status line and fixed fields; each handler field adds 4 bytes for ": " and
  // CRLF.
  std::size_t size = 64 + res.content_type.size();
  for (const Header& h : res.headers) {
    if (framing_field(h.name)) return std::nullopt;
    size += h.name.size() + h.value.size() + 4;
  }
  namespace bhttp = boost::beast::http;
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));

  std::string out;
  out.reserve(size + reason.size());
  out += "HTTP/";
  // The version is written as two digits, e.g. 11 as "1.1" and 10 as "1.0".
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  // Three digits, e.g. 404 gives '4', '0', '4'.
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!res.content_type.empty()) append_field(out, "Content-Type", res.content_type);
  for (const Header& h : res.headers) append_field(out, h.name, h.value);
  // HTTP/1.1 keeps the connection by default and HTTP/1.0 closes it, so a field is written only to
  // depart from that default.
  if (version >= 11 && !keep_alive) append_field(out, "Connection", "close");
  if (version < 11 && keep_alive) append_field(out, "Connection", "keep-alive");
  out += "Content-Length: ";
  fmt::format_to(std::back_inserter(out), "{}", res.body.size());
  out += "\r\n\r\n";
  return out;
}

}  // namespace morlith::http::detail
