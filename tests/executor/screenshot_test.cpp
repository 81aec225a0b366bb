/*
 * Checks the screenshot size rule. strict_base64_size measures a payload only when it is
 * canonical, padded, standard-alphabet base64. apply_screenshot_limit uses that size to record
 * screenshot_bytes, or to replace an image above kScreenshotLimitBytes with a note.
 */
#include "executor/screenshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

// Any of these give nullopt: a length that is not a multiple of four, padding anywhere but the
// end, non-zero leftover bits in the last symbol, a space, or URL-safe characters. Empty text
// counts as zero bytes.
TEST(StrictBase64Size, AcceptsOnlyStrictPaddedText) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> size;
  };
  const Case cases[] = {
      {"", 0},           {"AAAA", 3},          {"AAA=", 2},        {"AA==", 1},   {"+/+/", 3},
      {"AAA", {}},       {"AA=", {}},          {"AB==", {}},  // non-zero bits after the last byte
      {"AAB=", {}},      {"A===", {}},         {"====", {}},       {"AA=A", {}},  {"AA A", {}},
      {"AA-_", {}},  // the URL-safe alphabet is not accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strict_base64_size(c.text), c.size);
  }
}

// A data URL whose payload decodes to exactly `bytes` bytes.
std::string data_url_of(std::size_t bytes) {
  // Four symbols per started group of three bytes. For 4 bytes that is (4+2)/3*4 = 8 'A's, and
  // since 4 % 3 is 1 the last two become '==', giving 'AAAAAA==', which decodes to 4 bytes.
  // All-'A' symbols keep the padding bits zero, so the strict check accepts the payload.
  std::string payload((bytes + 2) / 3 * 4, 'A');
  if (bytes % 3 == 1) payload.replace(payload.size() - 2, 2, "==");
  if (bytes % 3 == 2) payload.back() = '=';
  return "data:image/png;base64," + payload;
}

TEST(ApplyScreenshotLimit, KeepsTheLimitAndOmitsOneByteMore) {
  json::Value at = {{"screenshot", data_url_of(kScreenshotLimitBytes)}, {"url", "u"}};
  const std::string kept = at["screenshot"];
  apply_screenshot_limit(at);
  EXPECT_EQ(at["screenshot"], kept);
  EXPECT_EQ(at["screenshot_bytes"], 1500000);
  EXPECT_FALSE(at.contains("screenshot_omitted"));
  EXPECT_FALSE(at.contains("screenshot_limit_bytes"));

  // One byte over the limit swaps the image for a note naming both sizes, and adds
  // screenshot_limit_bytes and screenshot_omitted next to screenshot_bytes.
  json::Value over = {{"screenshot", data_url_of(kScreenshotLimitBytes + 1)}, {"url", "u"}};
  apply_screenshot_limit(over);
  EXPECT_EQ(json::to_string(over),
            R"({"screenshot":"[image omitted: screenshot 1500001B exceeds local limit 1500000B]",)"
            R"("screenshot_bytes":1500001,"screenshot_limit_bytes":1500000,"screenshot_omitted":true,"url":"u"})");
}

TEST(ApplyScreenshotLimit, MeasuresOnlyAStrictPayloadAfterTheFirstComma) {
  struct Case {
    std::string_view result;
    std::string_view want;
  };
  // The payload must follow the first comma and be strict, else it measures 0 bytes while the text
  // stays as it was. A screenshot that is not a string, or a value that is not an object, is left
  // untouched, with no screenshot_bytes added.
  const Case cases[] = {
      {R"({"screenshot":"data:x,AAAA"})", R"({"screenshot":"data:x,AAAA","screenshot_bytes":3})"},
      {R"({"screenshot":"AAAA"})", R"({"screenshot":"AAAA","screenshot_bytes":0})"},  // no comma
      {R"({"screenshot":"data:x,AA A"})", R"({"screenshot":"data:x,AA A","screenshot_bytes":0})"},
      {R"({"screenshot":"a,b,AAAA"})", R"({"screenshot":"a,b,AAAA","screenshot_bytes":0})"},  // first comma only
      {R"({"screenshot":5})", R"({"screenshot":5})"},
      {R"({"url":"u"})", R"({"url":"u"})"},
      {R"([1])", R"([1])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    json::Value v = *json::parse(c.result);
    apply_screenshot_limit(v);
    EXPECT_EQ(json::to_string(v), c.want);
  }
}

}  // namespace
}  // namespace morlith
