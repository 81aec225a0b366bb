/*
 * Decodes uploaded bytes into UTF-8 according to the label table. find_encoding trims and
 * lower-cases a label and scans each entry's space-separated label list. decode_text first honours
 * a leading byte-order mark, then dispatches on the found entry's name. UTF-16, x-user-defined and
 * ISO-8859-16 are decoded by local helpers that emit code points through append_utf8, and every
 * other encoding goes to decode_icu with the entry's converter name. Failures fall back to
 * lossy_utf8, so no call reports an error.
 */
#include "files/charset.hpp"

#include <unicode/ucnv.h>

#include <array>
#include <memory>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace morlith::files {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The labels of the web's encodings, each with the encoding it names and,
// for the encodings decoded by ICU, the converter that decodes it.
struct Encoding {
  // name is what encoding_for_label returns and what decode_text dispatches on, so two entries may
  // share one converter, as ISO-8859-8 and ISO-8859-8-I do.
  std::string_view name;
  // An entry with an empty icu must be caught by a name check in decode_text, since decode_icu
  // would otherwise be handed an empty converter name.
  std::string_view icu;  // empty: decoded here
  // Labels must already be lower case, because find_encoding compares them with the lower-cased
  // input; a label listed in two entries resolves to the earlier one.
  std::string_view labels;  // separated by single spaces
};

const std::array kEncodings = {
    Encoding{"UTF-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    Encoding{"IBM866", "ibm-866", "866 cp866 csibm866 ibm866"},
    Encoding{"ISO-8859-2", "ISO-8859-2",
             "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    Encoding{"ISO-8859-3", "ISO-8859-3",
             "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    Encoding{"ISO-8859-4", "ISO-8859-4",
             "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    Encoding{"ISO-8859-5", "ISO-8859-5",
             "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    Encoding{"ISO-8859-6", "ISO-8859-6",
             "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    Encoding{"ISO-8859-7", "ISO-8859-7",
             "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    Encoding{"ISO-8859-8", "ISO-8859-8",
             "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 iso_8859-8:1988 visual"},
    Encoding{"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    Encoding{"ISO-8859-10", "ISO-8859-10",
             "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    Encoding{"ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    Encoding{"ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    Encoding{"ISO-8859-15", "ISO-8859-15",
             "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    Encoding{"ISO-8859-16", "", "iso-8859-16"},
    Encoding{"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    Encoding{"KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
    Encoding{"macintosh", "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    Encoding{"windows-874", "windows-874",
             "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    Encoding{"windows-1250", "windows-1250", "cp1250 windows-1250 x-cp1250"},
    Encoding{"windows-1251", "windows-1251", "cp1251 windows-1251 x-cp1251"},
    Encoding{"windows-1252", "windows-1252",
             "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    Encoding{"windows-1253", "windows-1253", "cp1253 windows-1253 x-cp1253"},
    Encoding{"windows-1254", "windows-1254",
             "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 windows-1254 x-cp1254"},
    Encoding{"windows-1255", "windows-1255", "cp1255 windows-1255 x-cp1255"},
    Encoding{"windows-1256", "windows-1256", "cp1256 windows-1256 x-cp1256"},
    Encoding{"windows-1257", "windows-1257", "cp1257 windows-1257 x-cp1257"},
    Encoding{"windows-1258", "windows-1258", "cp1258 windows-1258 x-cp1258"},
    Encoding{"x-mac-cyrillic", "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    Encoding{"GBK", "GBK",
             "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    Encoding{"gb18030", "gb18030", "gb18030"},
    Encoding{"Big5", "Big5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    Encoding{"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    Encoding{"ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    Encoding{"Shift_JIS", "windows-31j",
             "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    Encoding{"EUC-KR", "windows-949",
             "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    Encoding{"replacement", "",
             "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    Encoding{"UTF-16BE", "", "unicodefffe utf-16be"},
    Encoding{"UTF-16LE", "",
             "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    Encoding{"x-user-defined", "", "x-user-defined"},
};

const Encoding* find_encoding(std::string_view label) {
  constexpr std::string_view kBlanks = "\t\n\f\r ";
  // Leading and trailing tabs, newlines, form feeds, carriage returns and spaces are cut; a label
  // that is empty or holds only these names nothing.
  const std::size_t first = label.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return nullptr;
  // find_last_not_of cannot return npos here, because a non-blank was already found; for " Latin1
  // " first is 1 and last is 6, leaving "Latin1".
  label = label.substr(first, label.find_last_not_of(kBlanks) - first + 1);
  const std::string lower = to_ascii_lower(label);
  for (const Encoding& e : kEncodings) {
    // Each label list is walked token by token without allocating: substr(0, npos) takes the whole
    // last token, and remove_prefix then empties rest, which ends the loop.
    for (std::string_view rest = e.labels; !rest.empty();) {
      const std::size_t space = rest.find(' ');
      if (rest.substr(0, space) == lower) return &e;
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
  }
  return nullptr;
}

// Appends UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
template <class Unit>
void append_utf16(std::string& out, std::size_t count, Unit unit) {
  // Example: units 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 and both are
  // consumed; a 0xD83D followed by 'A' emits kReplacementChar, then 'A' on its own.
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacementChar;
    } else {
      append_utf8(out, u);
    }
  }
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  append_utf16(out, bytes.size() / 2, [&](std::size_t i) {
    // Unit i is made of bytes 2i and 2i+1, and big_endian picks the high one: bytes 0x00 0x68 give
    // 0x0068 big-endian but 0x6800 little-endian.
    const char32_t hi = big_endian ? b[2 * i] : b[2 * i + 1];
    const char32_t lo = big_endian ? b[2 * i + 1] : b[2 * i];
    return (hi << 8) | lo;
  });
  if (bytes.size() % 2 != 0) out += kReplacementChar;  // a lone last byte
  return out;
}

// ISO-8859-16 from 0xA0 on (ICU carries no converter for it).
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// Bytes below 0x80 are copied unchanged; with user_defined, 0x80 to 0xFF map to consecutive code
// points from 0xF780 (0xFF gives 0xF7FF); otherwise 0x80 to 0x9F keep their value and 0xA0 to 0xFF
// are looked up at b - 0xA0.
std::string decode_single_byte(std::string_view bytes, bool user_defined) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else if (user_defined) {
      append_utf8(out, 0xF780 + (b - 0x80));
    } else {
      append_utf8(out, b < 0xA0 ? char32_t{b} : char32_t{kIso885916High[b - 0xA0]});
    }
  }
  return out;
}

// Lets unique_ptr close the converter on every return path of decode_icu, the lossy_utf8 fallbacks
// included.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string decode_icu(std::string_view bytes, std::string_view converter) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(std::string(converter).c_str(), &status));
  if (U_FAILURE(status) || !cnv) return lossy_utf8(bytes);
  // Invalid and unmapped sequences become U+FFFD.
  const UChar sub[] = {0xFFFD};
  ucnv_setSubstString(cnv.get(), sub, 1, &status);
  status = U_ZERO_ERROR;
  // One UTF-16 unit per input byte plus one; when output outgrows it, ICU reports
  // U_BUFFER_OVERFLOW_ERROR with source advanced, and the next round refills the buffer from its
  // start.
  std::vector<UChar> units(bytes.size() + 1);
  const char* source = bytes.data();
  const char* const source_end = source + bytes.size();
  std::string out;
  out.reserve(bytes.size());
  // Converted in rounds so that a sequence that widens is never cut off.
  for (bool done = false; !done;) {
    UChar* target = units.data();
    status = U_ZERO_ERROR;
    // flush is true on every call, so the end of source is treated as the end of input and a
    // truncated last sequence is substituted.
    ucnv_toUnicode(cnv.get(), &target, units.data() + units.size(), &source, source_end, nullptr, true, &status);
    // Only an overflow asks for another round; success or any other failure ends the loop once
    // this round's units are appended.
    done = status != U_BUFFER_OVERFLOW_ERROR;
    append_utf16(out, static_cast<std::size_t>(target - units.data()),
                 [&](std::size_t i) { return static_cast<char32_t>(units[i]); });
    // A hard failure throws away what was already converted and decodes the whole input with
    // lossy_utf8 instead.
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) return lossy_utf8(bytes);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const Encoding* e = find_encoding(label);
  if (e == nullptr) return std::nullopt;
  return e->name;
}

std::string decode_text(std::string_view bytes, std::string_view label) {
  // The byte-order-mark checks come before the label, so they override it; each mark is stripped
  // before decoding, and a mark later in the text is not looked at.
  if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  const Encoding* e = find_encoding(label);
  // An unknown label is decoded as UTF-8.
  if (e == nullptr || e->name == "UTF-8") return lossy_utf8(bytes);
  if (e->name == "UTF-16LE") return decode_utf16(bytes, false);
  if (e->name == "UTF-16BE") return decode_utf16(bytes, true);
  // Any non-empty input becomes a single kReplacementChar, whatever its length; empty input stays
  // empty.
  if (e->name == "replacement") return bytes.empty() ? std::string() : std::string(kReplacementChar);
  if (e->name == "x-user-defined") return decode_single_byte(bytes, true);
  if (e->name == "ISO-8859-16") return decode_single_byte(bytes, false);
  return decode_icu(bytes, e->icu);
}

}  // namespace morlith::files
