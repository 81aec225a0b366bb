/*
 * Checks the encoding label lookup and decode_text, which turn bytes with a declared charset label
 * into UTF-8 following the WHATWG Encoding Standard.
 */
#include "files/charset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morlith::files {
namespace {

using namespace std::string_literals;

TEST(Charset, LabelsNameTheWebsEncodings) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> encoding;
  };
  // Labels are trimmed of ASCII white space and matched without regard to case, but only exact
  // aliases count: 'utf 8', 'latin-1' and an empty label give nullopt. Several labels map onto one
  // encoding.
  const Case cases[] = {
      {"utf-8", "UTF-8"},          {" \tUTF8\n", "UTF-8"},          {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"}, {"us-ascii", "windows-1252"}, {"utf-16", "UTF-16LE"},
      {"Shift_JIS", "Shift_JIS"},  {"gb2312", "GBK"},               {"iso-2022-kr", "replacement"},
      {"utf 8", std::nullopt},     {"", std::nullopt},              {"latin-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encoding_for_label(c.label), c.encoding);
  }
}

TEST(Charset, DecodesAsBrowsersDo) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view label;
    std::string want;
  };
  // A byte order mark overrides the label and is removed, and an unknown label falls back to
  // UTF-8. Each malformed sequence, lone surrogate or trailing odd UTF-16 byte yields one
  // replacement character, and the replacement encoding turns any input into a single one.
  const Case cases[] = {
      {"utf-8 as is", "caf\xC3\xA9", "utf-8", "caf\xC3\xA9"},
      {"invalid utf-8 becomes U+FFFD per bad sequence", "a\xFF\xE2\x82z", "utf-8", "a\uFFFD\uFFFDz"},
      {"unknown label means utf-8", "x\xC3\xA9", "klingon", "x\xC3\xA9"},
      {"utf-16le with BOM", "\xFF\xFE" "a\0s\0s\0"s, "utf-8", "ass"},
      {"utf-16be with BOM over a latin1 label", "\xFE\xFF\0h\0i"s, "latin1", "hi"},
      {"utf-8 BOM removed", "\xEF\xBB\xBFhi", "utf-16le", "hi"},
      {"utf-16le by label, surrogate pair", "\x3D\xD8\x00\xDE"s, "utf-16le", "\U0001F600"},
      {"utf-16 lone surrogate and odd byte", "\x00\xD8" "a\0" "b"s, "utf-16le", "\uFFFDa\uFFFD"},
      {"windows-1252 by label", "caf\xE9 \x80", "iso-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"shift_jis", "\x82\xA0", "shift_jis", "\xE3\x81\x82"},
      {"iso-8859-16", "\xA4\xAA", "iso-8859-16", "\xE2\x82\xAC\xC8\x98"},
      {"x-user-defined", "a\x80", "x-user-defined", "a\xEF\x9E\x80"},
      {"replacement encoding", "anything", "iso-2022-kr", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.bytes, c.label), c.want);
  }
}

}  // namespace
}  // namespace morlith::files
