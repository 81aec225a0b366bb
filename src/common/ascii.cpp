/*
 * ASCII-only text helpers: lowercasing, case-blind comparison, trimming and line-break search. The
 * two trims share one template that takes the space test as a parameter.
 */
#include "common/ascii.hpp"

namespace morlith {
namespace {

// Covers space plus the characters from tab through carriage return: tab, LF, VT, FF and CR.
constexpr bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Only space and tab, which is HTTP's optional whitespace.
constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

template <bool (*Space)(char) noexcept>
std::string_view trim_with(std::string_view s) noexcept {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  // Views of different lengths never match, and this check keeps the loop inside both.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) noexcept { return trim_with<is_space>(s); }

std::string_view trim_ows(std::string_view s) noexcept { return trim_with<is_ows>(s); }

// Finds the first CR or LF at or after `from`; a `from` past the end gives npos.
std::size_t find_line_break(std::string_view text, std::size_t from) noexcept {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') return i;
  }
  return std::string_view::npos;
}

}  // namespace morlith
