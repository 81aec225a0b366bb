/*
 * Checks URL-safe base64 without padding: known encodings, a round trip of all 256 byte values,
 * and refusal of any text the encoder would not write.
 */
#include "common/base64url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morlith {
namespace {

TEST(Base64Url, EncodesWithTheUrlAlphabetAndNoPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string_view text;
  };
  // Padding is dropped, so one byte encodes to two characters and two bytes to three.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"hi?>", "aGk_Pg"},
      {std::string("\xfb\xff\x00", 3), "-_8A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  EXPECT_EQ(base64url_decode(base64url_encode(every_byte)), every_byte);
}

TEST(Base64Url, RefusesWhatItDoesNotWrite) {
  // Refused inputs include the standard '+' and '/', any padding, lengths of one more than a
  // multiple of four, and a final character with nonzero leftover bits, such as Zh beside the Zg
  // written for f.
  for (std::string_view text : {"aGk/Pg", "aGk+Pg", "aGk_Pg==", "Zg=", "Z", "Zm9vZ", "Zh", "Zm9", "Zm8 ", "\xc3\xa9"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64url_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace morlith
