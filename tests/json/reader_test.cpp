/*
 * Tests the JSON reader two ways: `parse` builds a whole Value and is checked by writing it back
 * out, and the pull-style `Reader` is driven token by token (enter a container, step to each key
 * or element, read or skip a value, then finish). Errors are compared as full strings, so the
 * message wording and its line and column are part of what is tested. Skipping is checked
 * separately because it follows looser rules than parsing.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace morlith::json {
namespace {

// Builds `levels` opening brackets, then `inner`, then as many closing ones; nested(3, "x") gives
// "[[[x]]]".
std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<size_t>(levels), ']');
}

TEST(JsonParse, RoundTripsThroughTheWriter) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Besides exact round trips these pin choices the parser makes: a repeated key keeps its last
  // value, keys come out sorted, exponent or minus-zero forms become floats (1e2 writes as 100.0),
  // an integer one past the u64 maximum falls back to a double, and 1e-400 underflows to 0.0 where
  // 1e400 is an error.
  const Case cases[] = {
      {R"( {"b":[1,-2,3.5,1e2,true,null,"x"],"a":{}} )", R"({"a":{},"b":[1,-2,3.5,100.0,true,null,"x"]})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"-0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e-400", "0.0"},
      {R"("\u00e9\ud83d\ude00\/\b")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\""},
      {"[ ]", "[]"},
      {"0.1", "0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(to_string(*v), c.out);
  }
}

TEST(JsonParse, SyntaxErrorsCarryMessageAndPosition) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // Columns count from 1 and point at the character where reading failed; an empty input gives
  // column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\n\n  [tru]", "expected ident at line 3 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {R"("a\qb")", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), c.error);
  }
}

// Strings are read 16 bytes at a time where the text has them: the byte
// that ends a plain run is found at every offset of strings of every length
// up to three blocks, in a key, in a value and when skipped (which leaves
// UTF-8 unchecked).
TEST(JsonReader, StringsAreReadAtEveryOffset) {
  struct Case {
    std::string_view raw;
    std::string_view read;  // empty: the text is refused
    bool skips;
  };
  // Escapes must decode to `read`, a control byte is refused by both parse and skip_value, and a
  // lone invalid UTF-8 byte is refused by parse but accepted by skip_value.
  const Case cases[] = {{"\\\"", "\"", true},        {"\\n", "\n", true},         {"\\u00e9", "\xC3\xA9", true},
                        {"\xC3\xA9", "\xC3\xA9", true}, {"\x7f", "\x7f", true},       {" ", " ", true},
                        {"/", "/", true},               {"\x01", "", false},        {"\xff", "", true}};
  for (const Case& c : cases) {
    // Sizes run to 48 so the special piece lands at each position of up to three 16-byte blocks,
    // including a last partial one.
    for (std::size_t size = 1; size <= 48; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        const std::string raw = std::string(at, 'a') + std::string(c.raw) + std::string(size - 1 - at, 'b');
        const std::string read = std::string(at, 'a') + std::string(c.read) + std::string(size - 1 - at, 'b');
        // The same text is used as a key and as an array element, so both string paths are checked
        // in one parse.
        const std::string text = "{\"" + raw + "\":[\"" + raw + "\"]}";
        SCOPED_TRACE(text);
        auto v = parse(text);
        ASSERT_EQ(v.has_value(), !c.read.empty());
        if (v) {
          ASSERT_TRUE(v->contains(read));
          EXPECT_EQ((*v)[read][0], read);
        }
        Reader r(text);
        EXPECT_EQ(r.skip_value(), c.skips);
      }
    }
  }
}

TEST(JsonParse, DepthLimitCountsTheOutermostLevel) {
  // 127 levels pass and 128 fail, so the limit counts the outermost bracket; column 128 is the
  // bracket that went over.
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkipsDeepUnknownValuesWithoutALimit) {
  // 5000 levels are far past the parse limit, and 1e999 would be out of range for parse, yet
  // skip_value accepts both.
  const std::string text = R"({"skip":)" + nested(5000, R"({"a":["x",1.5e3,1e999,null,{}]})") + R"(,"v":7})";
  Reader r(text);
  ASSERT_TRUE(r.enter_object("a map"));
  std::string_view key;
  bool more;
  // Each key from object_next_key must be followed by object_colon before the value; `more` turns
  // false at the closing brace, and finish then checks that nothing trails the value.
  ASSERT_TRUE(r.object_next_key(key, more));
  ASSERT_EQ(key, "skip");
  ASSERT_TRUE(r.object_colon());
  ASSERT_TRUE(r.skip_value()) << r.error().to_string();
  ASSERT_TRUE(r.object_next_key(key, more));
  ASSERT_EQ(key, "v");
  ASSERT_TRUE(r.object_colon());
  std::uint32_t v = 0;
  ASSERT_TRUE(r.read_u32(v));
  EXPECT_EQ(v, 7u);
  ASSERT_TRUE(r.object_next_key(key, more));
  EXPECT_FALSE(more);
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, SkipStillRejectsMalformedValues) {
  // Skipping drops the depth and range checks but still enforces commas, colons, escapes and
  // closing brackets.
  for (std::string_view text : {"[1,]", R"({"a":})", "[1 2]", R"({"a":1,})", R"("\x")", "[[]"}) {
    SCOPED_TRACE(text);
    Reader r(text);
    EXPECT_FALSE(r.skip_value());
  }
}

TEST(JsonReader, InvalidTypeAndValueMessagesTellWhatWasFound) {
  struct Case {
    std::string_view in;
    int kind;  // 0 string, 1 u32, 2 bool, 3 usize
    std::string_view error;
  };
  // A wrong JSON kind yields "invalid type", while an integer outside the target range yields
  // "invalid value"; floats are echoed in plain decimal, so 1e20 shows all its digits.
  const Case cases[] = {
      {"5", 0, "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-5", 0, "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {"true", 0, "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"null", 0, "invalid type: null, expected a string at line 1 column 4"},
      {"  [1]", 0, "invalid type: sequence, expected a string at line 1 column 2"},
      {"{}", 0, "invalid type: map, expected a string at line 1 column 0"},
      {R"("a\"b\n")", 1, R"(invalid type: string "a\"b\n", expected u32 at line 1 column 8)"},
      {"1.5", 1, "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"1e20", 1, "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 4"},
      {"-1", 1, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", 1, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"0", 2, "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {"0.0000001", 3, "invalid type: floating point `0.0000001`, expected usize at line 1 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Reader r(c.in);
    std::string s;
    std::uint32_t u;
    bool b;
    std::size_t z;
    bool ok = c.kind == 0   ? r.read_string(s)
              : c.kind == 1 ? r.read_u32(u)
              : c.kind == 2 ? r.read_bool(b)
                            : r.read_usize(z);
    ASSERT_FALSE(ok);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(JsonReader, ReadsScalarsAtTheirLimits) {
  Reader r(R"([4294967295, 18446744073709551615, -9223372036854775808, 1, "\u0041"])");
  ASSERT_TRUE(r.enter_array("a sequence"));
  bool more;
  std::uint32_t a;
  std::uint64_t b;
  std::int64_t c;
  double d;
  std::string e;
  // array_next is called before each element and once more after the last, which reports the end
  // through `more`; read_f64 accepts the integer 1.
  ASSERT_TRUE(r.array_next(more) && r.read_u32(a));
  ASSERT_TRUE(r.array_next(more) && r.read_u64(b));
  ASSERT_TRUE(r.array_next(more) && r.read_i64(c));
  ASSERT_TRUE(r.array_next(more) && r.read_f64(d));
  ASSERT_TRUE(r.array_next(more) && r.read_string(e));
  ASSERT_TRUE(r.array_next(more));
  EXPECT_FALSE(more);
  EXPECT_EQ(a, 4294967295u);
  EXPECT_EQ(b, 18446744073709551615ull);
  EXPECT_EQ(c, INT64_MIN);
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(e, "A");
}

}  // namespace
}  // namespace morlith::json
