/*
 * Computes how many terminal columns characters take and converts between UTF-8 and UTF-32.
 * char_width settles ASCII and a few special cases directly and asks ICU for the rest, while
 * display_width and pad_display_width decode the text and sum those widths.
 */
#include "tui/text_width.hpp"

#include <unicode/uchar.h>

#include "common/utf8.hpp"

namespace morlith::tui {

int char_width(char32_t c) {
  if (c == 0) return 0;
  if (c < 0x7F) return c < 0x20 ? 0 : 1;
  // ICU classes the soft hyphen as a format character, which would otherwise give it 0.
  if (c == 0xAD) return 1;  // the soft hyphen shows
  if (c == 0x200B || (c >= 0x1160 && c <= 0x11FF)) return 0;  // ZWSP, Hangul medial and final jamo
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
      return 0;
    default:
      break;
  }
  const int eaw = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  // East Asian Wide and Fullwidth take two columns; Ambiguous and every other class take one.
  return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool complete = false;
    const std::size_t n = utf8_sequence_at(text, i, complete);
    // Each incomplete sequence, n bytes long as reported, becomes one U+FFFD.
    if (!complete) {
      out += U'\uFFFD';
      i += n;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    char32_t c;
    switch (n) {
      case 1: c = p[0]; break;
      // Lead bytes keep 5, 4 or 3 payload bits and continuation bytes keep 6, e.g. 0xC3 0xA9 gives
      // 0xE9.
      case 2: c = (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F); break;
      case 3: c = (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F); break;
      default:
        c = (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 |
            (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
        break;
    }
    out += c;
    i += n;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (char32_t c : decode_utf8(text)) width += static_cast<std::size_t>(char_width(c));
  return width;
}

std::string pad_display_width(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t have = display_width(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

}  // namespace morlith::tui
