#include "http/framing.hpp"

#include <string_view>
#include <vector>

#include "common/ascii.hpp"

namespace morlith::http {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Appends the coding names of one Transfer-Encoding value; false when the
// value is not a list of codings (parameters after ';' are allowed).
bool split_codings(std::string_view value, std::vector<std::string_view>& out) {
  while (true) {
    const auto comma = value.find(',');
    std::string_view item = trim_ows(value.substr(0, comma));
    if (!item.empty()) {
      std::string_view name = trim_ows(item.substr(0, item.find(';')));
      if (name.empty()) return false;
      for (const char c : name) {
        if (!is_token_char(c)) return false;
      }
      out.push_back(name);
    }
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<unsigned> framing_refusal(std::span<const Header> headers) {
  int hosts = 0;
  bool has_coding_field = false;
  std::vector<std::string_view> codings;
  for (const Header& h : headers) {
    if (iequals(h.name, "host")) {
      ++hosts;
    } else if (iequals(h.name, "transfer-encoding")) {
      has_coding_field = true;
      if (!split_codings(h.value, codings)) return 400;
    }
  }
  if (hosts > 1) return 400;
  if (!has_coding_field) return std::nullopt;
  if (codings.empty()) return 400;
  std::size_t chunked = 0;
  for (const std::string_view c : codings) chunked += iequals(c, "chunked") ? 1 : 0;
  const bool chunked_last = iequals(codings.back(), "chunked");
  if (chunked == 1 && chunked_last) return codings.size() == 1 ? std::nullopt : std::optional<unsigned>(501);
  // The body's end cannot be found when "chunked" is not the one final coding.
  if (chunked > 0) return 400;
  return 501;
}

}  // namespace morlith::http
