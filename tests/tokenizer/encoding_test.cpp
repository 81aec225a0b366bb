// The encodings against the npm package they are read from: the same
// tokens for a table of texts and for random mixtures of awkward
// characters, in every encoding; and the rank table's merge rules on a
// small hand-made table.

#include <gtest/gtest.h>

#include <random>

#include "support.hpp"
#include "tokenizer/encoding.hpp"
#include "tokenizer/registry.hpp"

namespace morlith::tokenizer {
namespace {

const std::vector<std::string> kEncodings = {"o200k_base", "cl100k_base", "p50k_base", "p50k_edit", "r50k_base", "gpt2"};

// A letters-only word of `n` bytes, one piece longer than the scan handles.
std::string long_word(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string w;
  while (w.size() < n) w += "abcdeflmnorstu"[rng() % 14];
  return w;
}

std::vector<std::string> golden_texts() {
  return {
      "",
      "Hello, world! This is a plain ASCII sentence.",
      "int main(int argc, char** argv) {\n    for (int i = 0; i < 10; ++i) printf(\"%d\\n\", i);\n\treturn 0;\n}\n",
      "def f(x):\n    return {'a': [1, 2, 3], \"b\": x ** 2}  # comment\r\n",
      "你好，世界。日本語のテキストと한국어 문장도 있습니다。",
      "🎉👍🏽 family: 👨‍👩‍👧‍👦 flags 🇩🇪🇯🇵 ✓",
      "a   b\t\t\tc\n\n\n  d    \r\n\r\n   e      ",
      "<|endoftext|>Hello<|fim_prefix|>x<|fim_middle|>y<|fim_suffix|><|endofprompt|> <|endoftext|",
      "It's I'LL they're WE'VE you'd 'S don't",
      "1234567890 3.14159 1,000,000 x2y33z444",
      "a\u00A0b\u180Ec\u3000d\u2028e\u0085f \u2003 g",
      "e\u0301 Cafe\u0301 ÅNGSTRÖM ǅemal ſ'ſ Ωmega",
      std::string(10000, 'a'),
      std::string(3000, ' ') + "x",
      std::string(2000, '\n') + "end",
      long_word(300, 1) + " " + long_word(1500, 2),
      "path/to/file.cpp:42:7: error: expected ';'\n//// ////\n",
  };
}

// Strings stitched from pieces that sit on the pattern's edges.
std::vector<std::string> random_texts() {
  const std::vector<std::string> bits = {
      "a", "b", "Z", "é", "ß", "中", "語", "🎉", "\u200D", " ", "  ", "\t", "\n", "\r\n", "\r", "\u00A0",
      "\u180E", "\u3000", "'s", "'LL", "'", "1", "23", "456", "!", "?", "...", "/", "<|endoftext|>",
      "<|endofprompt|>", "<|fim_prefix|>", "e\u0301", "Ω", "ǅ", "ſ", "\u0301", "x", "Hello", " world", "-",
  };
  std::mt19937 rng(20);
  std::vector<std::string> out;
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int parts = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < parts; ++k) t += bits[rng() % bits.size()];
    out.push_back(std::move(t));
  }
  return out;
}

TEST(Encoding, TokensEqualTheNpmPackage) {
  if (auto why = testing::reference_missing()) GTEST_SKIP() << *why;
  std::vector<std::string> texts = golden_texts();
  const std::vector<std::string> randoms = random_texts();
  texts.insert(texts.end(), randoms.begin(), randoms.end());
  std::string why;
  const auto reference = testing::reference_tokens(kEncodings, texts, why);
  ASSERT_TRUE(reference.has_value()) << why;

  Registry registry(testing::tiktoken_dir());
  for (const std::string& name : kEncodings) {
    SCOPED_TRACE(name);
    auto enc = registry.get_encoding(name);
    ASSERT_TRUE(enc.has_value()) << enc.error().report();
    const auto& want = reference->at(name);
    ASSERT_EQ(want.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "text " << i << ": " << texts[i].substr(0, 80));
      const std::vector<Rank> got = (*enc)->encode(texts[i]);
      EXPECT_EQ(got, want[i]);
      EXPECT_EQ((*enc)->count(texts[i]), want[i].size());
      EXPECT_EQ((*enc)->decode(got), texts[i]);
    }
  }
}

TEST(Encoding, LongRunsOfOneKindStayWhole) {
  // Single pieces of 256 KiB: the merge heap and the pattern's stack.
  Registry registry(testing::tiktoken_dir());
  auto enc = registry.get_encoding("o200k_base");
  if (!enc) GTEST_SKIP() << enc.error().report();
  for (const std::string& run : {std::string(1 << 18, 'a'), std::string(1 << 18, ' ') + "x",
                                 std::string(1 << 18, '\n'), std::string(1 << 18, '!'), std::string(1 << 18, '7')}) {
    SCOPED_TRACE(run.substr(0, 1));
    const std::vector<Rank> tokens = (*enc)->encode(run);
    EXPECT_EQ((*enc)->decode(tokens), run);
    EXPECT_LT(tokens.size(), run.size() / 2);
  }
}

TEST(Encoding, InvalidUtf8CountsAsReplacementCharacters) {
  Registry registry(testing::tiktoken_dir());
  auto enc = registry.get_encoding("cl100k_base");
  if (!enc) GTEST_SKIP() << enc.error().report();
  EXPECT_EQ((*enc)->encode("a\xFF\xFE" "b\xC3"), (*enc)->encode("a\uFFFD\uFFFD" "b\uFFFD"));
}

std::shared_ptr<const Encoding> tiny(std::string_view ranks, std::string_view specials = "{}") {
  const std::string text = std::string(R"({"pat_str":"\\S+|\\s+","special_tokens":)") + std::string(specials) +
                           R"(,"bpe_ranks":")" + std::string(ranks) + "\"}";
  auto enc = Encoding::from_json("tiny", text);
  EXPECT_TRUE(enc.has_value()) << enc.error().report();
  return enc ? *enc : nullptr;
}

// Every single byte b gets rank b.
std::string byte_ranks() {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line = "! 0";
  for (int b = 0; b < 256; ++b) {
    line += ' ';
    line += digits[b >> 2];
    line += digits[(b & 3) << 4];
    line += "==";
  }
  return line;
}

// The single bytes, then "ab"=300 "bc"=301 "abc"=302 "ca"=303 "aa"=304
// "aaaa"=305 (one JSON-escaped line each).
const std::string kMergeRanks =
    byte_ranks() + "\\nYWI= 300\\nYmM= 301\\nYWJj 302\\nY2E= 303\\nYWE= 304\\nYWFhYQ== 305";

TEST(RankTable, JoinsTheLowestPairFirstAndTheLeftmostOnATie) {
  const auto enc = tiny(kMergeRanks);
  ASSERT_NE(enc, nullptr);
  struct Case {
    std::string text;
    std::vector<Rank> want;
  };
  const std::vector<Case> cases = {
      {"abc", {302}},          // the whole piece is a token
      {"abca", {302, 'a'}},    // ab (300) first, then ab+c (302); abc+a has no rank
      {"bcab", {301, 300}},    // ab (300), then bc (301)
      {"cab", {'c', 300}},     // ab (300) beats ca (303); c+ab has no rank
      {"aaa", {304, 'a'}},     // two equal pairs: the left one joins
      {"aaaaa", {305, 'a'}},   // aa, aa, then aa+aa (305)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enc->encode(c.text), c.want);
    EXPECT_EQ(enc->count(c.text), c.want.size());
  }
}

TEST(RankTable, LongPiecesJoinAsShortOnesDo) {
  // n letters "a": every "aa" joins first, left to right, then pairs of
  // them; pieces past 128 bytes take the long merge, which must agree. Its
  // ranks are packed in three bytes unless a rank needs a fourth.
  for (const Rank aaaa : {Rank{305}, Rank{0x1000000}}) {
    SCOPED_TRACE(aaaa);
    const auto enc = tiny(byte_ranks() + "\\nYWE= 304\\nYWFhYQ== " + std::to_string(aaaa));
    ASSERT_NE(enc, nullptr);
    for (const std::size_t n : {2, 3, 126, 127, 128, 129, 130, 131, 1001, 100000}) {
      SCOPED_TRACE(n);
      std::vector<Rank> want(n / 4, aaaa);
      if (n % 4 >= 2) want.push_back(304);
      if (n % 2 == 1) want.push_back('a');
      EXPECT_EQ(enc->encode(std::string(n, 'a')), want);
      EXPECT_EQ(enc->count(std::string(n, 'a')), want.size());
    }
  }
}

TEST(Encoding, RejectsMalformedEncoderFiles) {
  const std::string bytes = byte_ranks();
  const auto file = [](std::string_view pattern, std::string_view specials, std::string_view ranks) {
    return std::string(R"({"pat_str":")") + std::string(pattern) + R"(","special_tokens":)" + std::string(specials) +
           R"(,"bpe_ranks":")" + std::string(ranks) + "\"}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{"},
      {"ranks missing", R"({"pat_str":"x","special_tokens":{}})"},
      {"pattern rejected", file("(", "{}", bytes)},
      {"token not base64", file("x", "{}", "! 0 ***")},
      {"rank not a number", file("x", "{}", bytes + "\\nYWI= x")},
      {"byte without rank", file("x", "{}", "! 0 QQ== Qg==")},
      {"token repeated", file("x", "{}", bytes + "\\nQQ== 300")},
      {"rank repeated", file("x", "{}", bytes + "\\nYWI= 65")},
      {"special on a rank", file("x", R"({"<s>":65})", bytes)},
      {"special is a token", file("x", R"({"a":400})", bytes)},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(Encoding::from_json("bad", text).has_value());
  }
  EXPECT_TRUE(Encoding::from_json("good", file("x", R"({"<s>":400})", bytes)).has_value());
}

TEST(Encoding, SpecialTokensCountOnceAndSplitTheText) {
  const auto enc = tiny(kMergeRanks, R"({"<|end|>":400,"<|end|>x":401})");
  ASSERT_NE(enc, nullptr);
  // Pieces do not run across a special token; the longer of two specials
  // starting at one place wins; an unfinished one is plain text.
  EXPECT_EQ(enc->encode("ab<|end|>ab"), (std::vector<Rank>{300, 400, 300}));
  EXPECT_EQ(enc->encode("<|end|>xab"), (std::vector<Rank>{401, 300}));
  EXPECT_EQ(enc->count("<|end|<|end|>"), enc->count("<|end|") + 1);
  EXPECT_EQ(enc->decode(enc->encode("a<|end|>xb")), "a<|end|>xb");
  EXPECT_EQ(enc->decode(std::vector<Rank>{999}), std::nullopt);
}

}  // namespace
}  // namespace morlith::tokenizer
