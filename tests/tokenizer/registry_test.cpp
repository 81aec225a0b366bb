// The model table, the built-once encodings and the input-token count.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/read_file.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "support.hpp"
#include "tokenizer/count_tokens.hpp"
#include "tokenizer/registry.hpp"

namespace morlith::tokenizer {
namespace {

TEST(Registry, ModelsFollowThePackageTableThenThePrefixRules) {
  Registry registry(testing::tiktoken_dir());
  const Result<std::string> text = read_file(testing::tiktoken_dir() / "model_to_encoding.json");
  if (!text) GTEST_SKIP() << "the npm package tiktoken is missing: run scripts/setup";
  auto table = json::parse(*text);
  ASSERT_TRUE(table.has_value());
  // Requiring more than 50 entries keeps an empty or cut-short table from passing the loop below
  // with nothing checked.
  ASSERT_GT(table->size(), 50U);
  for (const auto& [model, encoding] : table->items()) {
    SCOPED_TRACE(model);
    EXPECT_EQ(registry.encoding_name_for_model(model), encoding.get<std::string>());
  }

  // Names not in the table fall to prefix rules: dated or suffixed variants of a family
  // ("o4-mini-high", "gpt-35-turbo-east"), and "ft:" fine-tune names resolved by their base model.
  // Near misses stay unresolved: "o4" alone, "gpt-4o2" (not "gpt-4o-…"), an unknown vendor and the
  // empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"gpt-4o-2099-01-01", "o200k_base"},
      {"gpt-4.1-nano-2099", "o200k_base"},
      {"gpt-5-codex", "o200k_base"},
      {"o1-2099", "o200k_base"},
      {"o3-pro", "o200k_base"},
      {"o4-mini-high", "o200k_base"},
      {"chatgpt-4o-next", "o200k_base"},
      {"gpt-4-0314-x", "cl100k_base"},
      {"gpt-3.5-turbo-9999", "cl100k_base"},
      {"gpt-35-turbo-east", "cl100k_base"},
      {"ft:gpt-4o-mini:acme::abc", "o200k_base"},
      {"ft:gpt-4:acme::abc", "cl100k_base"},
      {"ft:gpt-3.5-turbo:acme::abc", "cl100k_base"},
      {"ft:davinci-002:acme", "cl100k_base"},
      {"o4-mini", "o200k_base"},
      {"o4", std::nullopt},
      {"gpt-4o2", std::nullopt},
      {"deepseek-chat", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [model, want] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(registry.encoding_name_for_model(model), want);
  }
}

TEST(Registry, BuildsEachEncodingOnceForAllThreads) {
  Registry registry(testing::tiktoken_dir());
  // Each thread writes only its own slot of `seen`, and the slots are read only after every join,
  // so the threads share nothing but the registry.
  std::vector<const Encoding*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto enc = registry.get_encoding("p50k_base");
      if (enc) seen[i] = enc->get();
    });
  }
  for (auto& t : threads) t.join();
  // An empty first slot means the encoder could not be loaded, which is taken as the package
  // missing.
  if (seen[0] == nullptr) GTEST_SKIP() << "the npm package tiktoken is missing: run scripts/setup";
  // Every thread getting the same pointer shows the encoding was built once and then shared.
  for (const Encoding* e : seen) EXPECT_EQ(e, seen[0]);
  // text-davinci-003 maps to p50k_base, so the model lookup must return that same cached object.
  EXPECT_EQ((*registry.encoding_for_model("text-davinci-003")).get(), seen[0]);
  EXPECT_EQ((*registry.get_encoding("p50k_base"))->name(), "p50k_base");
  // A bare prefix of an encoding name and a name shaped as a relative path both give an error
  // rather than an encoding.
  EXPECT_FALSE(registry.get_encoding("p50k").has_value());
  EXPECT_FALSE(registry.get_encoding("../encoders/p50k_base").has_value());
  EXPECT_FALSE(registry.encoding_for_model("llama").has_value());
}

TEST(Registry, SharedUsesTheBuildsPackageDirectory) {
  // The tests run with MORLITH_TIKTOKEN_DIR unset, so the build's default
  // holds: the source tree's package.
  if (std::getenv("MORLITH_TIKTOKEN_DIR") != nullptr) GTEST_SKIP() << "MORLITH_TIKTOKEN_DIR is set";
  // Both sides are made canonical so that two spellings of one directory compare equal.
  EXPECT_EQ(std::filesystem::weakly_canonical(Registry::shared().package_dir()),
            std::filesystem::weakly_canonical(testing::tiktoken_dir()));
}

// The variable alone when it is set; else the folder beside the executable,
// then the build's directory, whichever holds the encoders first.
TEST(Registry, FindsThePackageWhereItIsAndSaysWhereItLooked) {
  using std::filesystem::path;
  const path with = testing::tiktoken_dir();
  if (!std::filesystem::exists(with / "encoders" / "cl100k_base.json")) {
    GTEST_SKIP() << "the npm package tiktoken is missing: run scripts/setup";
  }
  // `with` holds the encoders. The two subdirectories below it do not exist.
  const path without = with / "no-such-dir";
  const path elsewhere = with / "no-such-dir-either";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> variable;
    path beside;
    path configured;
    PackagePlace want;
  };
  const std::string without_text = without.string();
  const std::string with_text = with.string();
  // Each case gives the variable, the directory beside the executable and the configured
  // directory. It expects the chosen directory, whether encoders were found there, and every place
  // tried in order. A set variable is the only place tried, even without tables. An empty variable
  // counts as unset. An empty beside-path is skipped. When nothing is found, the configured
  // directory is returned with found false.
  const Case cases[] = {
      {"variable without tables", without_text, with, with, {without, false, {without}}},
      {"variable with tables", with_text, without, without, {with, true, {with}}},
      {"empty variable counts as unset", "", with, without, {with, true, {with}}},
      {"beside the executable first", std::nullopt, with, elsewhere, {with, true, {with}}},
      {"then the build's directory", std::nullopt, without, with, {with, true, {without, with}}},
      {"nowhere", std::nullopt, without, elsewhere, {elsewhere, false, {without, elsewhere}}},
      {"executable unknown", std::nullopt, path(), elsewhere, {elsewhere, false, {elsewhere}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackagePlace got = find_package_dir(c.variable, c.beside, c.configured);
    EXPECT_EQ(got.dir, c.want.dir);
    EXPECT_EQ(got.found, c.want.found);
    EXPECT_EQ(got.looked, c.want.looked);
  }
}

TEST(CountTokens, UsesTheModelsEncodingElseCl100kElseAnEstimate) {
  Registry registry(testing::tiktoken_dir());
  auto o200k = registry.get_encoding("o200k_base");
  auto cl100k = registry.get_encoding("cl100k_base");
  if (!o200k || !cl100k) GTEST_SKIP() << "the npm package tiktoken is missing: run scripts/setup";
  // A text the two encodings count differently.
  const std::string text = "你好，世界。日本語のテキスト <|endoftext|> done";
  // The two counts must differ, or the checks below could not tell which encoding count_tokens
  // used.
  ASSERT_NE((*o200k)->count(text), (*cl100k)->count(text));
  EXPECT_EQ(count_tokens(registry, "gpt-4o", text), (*o200k)->count(text));
  EXPECT_EQ(count_tokens(registry, "gpt-4", text), (*cl100k)->count(text));
  // A model with no known encoding is counted with cl100k_base.
  EXPECT_EQ(count_tokens(registry, "some-local-model", text), (*cl100k)->count(text));
  // An empty text still counts as one token. A special-token text counts as a single token, not as
  // its characters.
  EXPECT_EQ(count_tokens(registry, "gpt-4o", ""), 1U);
  EXPECT_EQ(count_tokens(registry, "gpt-4o", "<|endoftext|>"), 1U);
  EXPECT_EQ(count_tokens("gpt-4o", text), (*o200k)->count(text));

  // Without any encoder file: a quarter of the characters, rounded up.
  Registry empty(std::filesystem::path(testing::tiktoken_dir()) / "no-such-dir");
  struct Case {
    std::string text;
    std::uint32_t want;
  };
  // The estimate is the character count divided by four, rounded up, and never below one. "abcde":
  // 5 → 2. "héllo wörld" is 11 characters but 13 bytes, giving 3, not 4. Five emoji are 20 bytes
  // but 5 characters, giving 2.
  for (const Case& c : std::vector<Case>{{"", 1}, {"abc", 1}, {"abcd", 1}, {"abcde", 2}, {"héllo wörld", 3},
                                         {"🎉🎉🎉🎉🎉", 2}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_tokens(empty, "gpt-4o", c.text), c.want);
  }
}

}  // namespace
}  // namespace morlith::tokenizer
