/*
 * Tests the JSON writer at three levels: `f64` and `append_string` for single scalars, `to_string`
 * and `to_string_pretty` for whole Values, and the `Writer` calls that emit a record piece by
 * piece while placing commas. Cases compare exact output text, so float notation, escape forms and
 * key order are all fixed here.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/value.hpp"

namespace morlith::json {
namespace {

TEST(JsonWriter, FloatsTakeTheShortestRoundTripForm) {
  struct Case {
    double v;
    std::string_view text;
  };
  // Plain decimal is used from 1e-5 up to 1e15, with `.0` added to whole numbers, and exponent
  // form outside that range; NaN and infinity have no JSON form and become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.7, "0.7"},
      {0.95, "0.95"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    Writer w(out);
    w.f64(c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeeds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"line\nquote\"back\\slash", R"("line\nquote\"back\\slash")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {std::string_view("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f/\xC3\xA9\xF0\x9F\x98\x80", "\"\x7f/\xC3\xA9\xF0\x9F\x98\x80\""},
      // invalid UTF-8: each maximal bad subsequence becomes one U+FFFD
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Texts are checked a word at a time (short ones as one padded or
// overlapping word): a byte that needs escaping or checking is found at
// every offset of texts of every length up to three words.
TEST(JsonWriter, SpecialBytesAreFoundAtEveryOffset) {
  struct Case {
    std::string_view special;
    std::string_view written;
  };
  const Case cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string_view("\0", 1), "\\u0000"},
                        {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xff", "\xEF\xBF\xBD"},
                        {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}};
  for (const Case& c : cases) {
    // Sizes run to 24, three 8-byte words, so each position in a word and in a short tail is
    // covered.
    for (std::size_t size = 1; size <= 24; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        const std::string in = std::string(at, 'a') + std::string(c.special) + std::string(size - 1 - at, 'b');
        const std::string want =
            "\"" + std::string(at, 'a') + std::string(c.written) + std::string(size - 1 - at, 'b') + "\"";
        // Starting from "x" checks that append_string adds after existing text rather than
        // replacing it.
        std::string out = "x";
        append_string(out, in);
        EXPECT_EQ(out, "x" + want) << "at " << at << " of " << size << " special " << c.written;
      }
    }
  }
}

TEST(JsonWriter, UntypedObjectsComeOutSortedCompactAndPretty) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array({true, nullptr, 2.5, "x", Value::object(), Value::array()});
  v["Mid"] = Value{{"b", -3}, {"a", 18446744073709551615ull}};
  // Keys are sorted by byte value, so the uppercase `Mid` precedes `alpha`; an unsigned value
  // above the i64 range keeps all its digits.
  EXPECT_EQ(to_string(v), R"({"Mid":{"a":18446744073709551615,"b":-3},"alpha":[true,null,2.5,"x",{},[]],"zeta":1})");
  EXPECT_EQ(to_string_pretty(v),
            "{\n"
            "  \"Mid\": {\n"
            "    \"a\": 18446744073709551615,\n"
            "    \"b\": -3\n"
            "  },\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    2.5,\n"
            "    \"x\",\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"zeta\": 1\n"
            "}");
}

TEST(JsonWriter, DeepValuesDoNotExhaustTheStack) {
  Value root = Value::array();
  Value* cur = &root;
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(Value::array());
    cur = &(*cur)[0];
  }
  std::string text = to_string(root);
  // 100000 nested arrays plus the root make 100001 pairs of brackets.
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(JsonWriter, TypedRecordsKeepTheirOrderAndCommas) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("z");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.null();
  w.end_array();
  w.key("a");
  // Keys written through key() keep call order, but a Value passed to value() is written sorted,
  // so `x` comes before `y`.
  w.value(Value{{"y", 1}, {"x", 2}});
  w.key("e");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(out, R"({"z":[1,-2,null],"a":{"x":2,"y":1},"e":{}})");
}

}  // namespace
}  // namespace morlith::json
