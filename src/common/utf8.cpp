#include "common/utf8.hpp"

#include "common/utf8_prefix.hpp"

namespace morlith {
namespace {

// The white-space characters outside ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that starts `s`, 0 when none does.
std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s.front()) < 0x80) return is_ascii_space(s.front()) ? 1 : 0;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Length of the white-space character that ends `s`, 0 when none does.
std::size_t space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s.back()) < 0x80) return is_ascii_space(s.back()) ? 1 : 0;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::size_t find_unicode_whitespace(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (space_prefix(text.substr(i)) != 0) return i;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool complete;
    i += utf8_sequence_at(s, i, complete);
    if (!complete) return false;
  }
  return true;
}

Utf8Prefix utf8_valid_prefix(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    bool complete;
    const std::size_t n = utf8_sequence_at(s, i, complete);
    if (complete) {
      i += n;
      continue;
    }
    // A lead byte with all the bytes that follow it fitting may still be
    // completed by the next piece; anything else is broken for good.
    const auto lead = static_cast<unsigned char>(s[i]);
    const bool can_continue = i + n == s.size() && lead >= 0xC2 && lead <= 0xF4;
    return can_continue ? Utf8Prefix{i, true, 0} : Utf8Prefix{i, false, n};
  }
  return Utf8Prefix{s.size(), false, 0};
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    bool complete;
    const std::size_t n = utf8_sequence_at(s, i, complete);
    if (complete) {
      out.append(s.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

}  // namespace morlith
