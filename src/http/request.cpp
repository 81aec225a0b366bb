/*
 * Implements the request helpers: method lookup through one name table, header lookup without
 * regard to case, exact path-parameter lookup, percent-decoding checked as UTF-8, query splitting
 * with a decoder chosen by the caller, and splitting a target into path and query.
 */
#include "http/request.hpp"

#include <array>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace morlith::http {
namespace {

// The order must match Method from kGet to kOptions, because an enumerator's value is its index
// here; kOther (7) falls past the end.
constexpr std::array<std::string_view, 7> kMethodNames = {"GET",    "HEAD",  "POST",   "PUT",
                                                          "DELETE", "PATCH", "OPTIONS"};

}  // namespace

std::string_view method_name(Method m) noexcept {
  const auto i = static_cast<std::size_t>(m);
  return i < kMethodNames.size() ? kMethodNames[i] : std::string_view("OTHER");
}

Method parse_method(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == text) return static_cast<Method>(i);
  }
  return Method::kOther;
}

std::optional<std::string_view> Request::header(std::string_view name) const noexcept {
  for (const Header& h : headers) {
    // Linear scan in arrival order, so the first matching field wins.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const noexcept {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs both hex digits inside text; a '%' among the last two bytes is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte may result, zero included; validity is judged only after the whole text is
        // decoded.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // Only a literal '+' becomes a space; "%2B" decodes to '+'.
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  // Checking the whole result lets a character spread over escapes, such as "%C3%A9", pass.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> split_query(std::string_view query,
                                                                            QueryDecoder decode) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // After the last piece query becomes empty, which ends the loop; "a&&b" yields two pairs.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    auto name = decode(piece.substr(0, eq));
    // For "b" the name is decode("b") and the value decode("").
    auto value = decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  // A lambda that captures nothing converts to the QueryDecoder function pointer.
  return split_query(query, [](std::string_view text) { return percent_decode(text, true); });
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  path.clear();
  query.clear();
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') {
    // Absolute form: skip "scheme://authority".
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
      const auto path_start = rest.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    } else {
      rest = std::string_view();  // "*" or something unusable
    }
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Only the query loses a fragment; a '#' in a target with no '?' stays in the path.
  const auto hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  path.assign(rest.empty() ? std::string_view("/") : rest);
}

}  // namespace morlith::http
