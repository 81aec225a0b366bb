/*
 * Checks standard base64 with padding: known encodings round-trip, a long input encodes as one
 * unbroken line, and the decoder refuses malformed text.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace morlith {
namespace {

TEST(Base64, StandardAlphabetWithPaddingBothWays) {
  // One, two and three input bytes give two, one and no padding characters; the last case reaches
  // the alphabet's final two symbols, + and /.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", ""}, {"h", "aA=="}, {"hi", "aGk="}, {"hi!", "aGkh"}, {"\xFB\xFF", "+/8="},
  };
  std::string decoded;
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(base64_encode(in), out);
    ASSERT_TRUE(base64_decode(out, decoded));
    EXPECT_EQ(decoded, in);
  }
  // Longer than one encoding block: no line breaks, no padding inside.
  std::string big(3 * 16384 + 1, 'a');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i & 0xFF);
  const std::string encoded = base64_encode(big);
  // 49,153 bytes encode to (49,153 + 2) / 3 * 4 = 65,540 characters.
  EXPECT_EQ(encoded.size(), (big.size() + 2) / 3 * 4);
  // 49,153 leaves one byte over, so the only '=' or newline is the pair of padding characters at
  // the very end.
  EXPECT_EQ(encoded.find_first_of("=\n"), encoded.size() - 2);
  ASSERT_TRUE(base64_decode(encoded, decoded));
  EXPECT_EQ(decoded, big);
}

TEST(Base64, DecodingRefusesWhatIsNotPaddedBase64) {
  std::string out;
  // Refused inputs include a lack of padding, padding before data, white space, the URL-alphabet
  // '_', and non-ASCII bytes.
  for (std::string_view text : {"aGk", "aG=k", "aA=A", "====", "a*==", " aGk", "aGk ", "aGk=aGk=", "aGk_", "\xc3\xa9\xc3\xa9"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text, out));
  }
}

}  // namespace
}  // namespace morlith
