/*
 * Table tests for four helpers that link client settings to upstream options and log text: effort
 * mapping, a label for the thinking option, usage formatting, and model name lookup. Each table
 * gives exact inputs and outputs, so case, surrounding whitespace, empty strings and absent values
 * are all pinned.
 */
#include "types/conversions.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace morlith {
namespace {

// Only the exact strings "high" and "xhigh" give a reasoning_effort and turn thinking on, and
// "xhigh" is sent as "max". Every other input turns thinking off with no reasoning_effort,
// including "max" itself, "HIGH", "high " with a trailing space, the empty string and an absent
// value.
TEST(MapEffort, EffortToChatOptions) {
  struct Case {
    std::optional<std::string_view> effort;
    std::optional<std::string> reasoning_effort;
    std::string_view thinking;
  };
  const Case cases[] = {
      {"high", "high", R"({"type":"enabled"})"},
      {"xhigh", "max", R"({"type":"enabled"})"},
      {"minimal", std::nullopt, R"({"type":"disabled"})"},
      {"low", std::nullopt, R"({"type":"disabled"})"},
      {"medium", std::nullopt, R"({"type":"disabled"})"},
      {"none", std::nullopt, R"({"type":"disabled"})"},
      {std::nullopt, std::nullopt, R"({"type":"disabled"})"},
      {"HIGH", std::nullopt, R"({"type":"disabled"})"},
      {"high ", std::nullopt, R"({"type":"disabled"})"},
      {"", std::nullopt, R"({"type":"disabled"})"},
      {"max", std::nullopt, R"({"type":"disabled"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effort.value_or("<absent>"));
    const EffortOptions got = map_effort(c.effort);
    EXPECT_EQ(got.reasoning_effort, c.reasoning_effort);
    EXPECT_EQ(json::to_string(got.thinking), c.thinking);
  }
}

// The label is "-" when absent. It is "off" only for an object whose type member is exactly the
// string "disabled", and other members are ignored. Any other present value gives "on", even null,
// a bare string or a type of another case.
TEST(FmtThinking, NamesTheOption) {
  struct Case {
    std::string_view name;
    std::optional<json::Value> thinking;
    std::string_view want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "-"},
      {"disabled", json::Value{{"type", "disabled"}}, "off"},
      {"disabled with more members", json::Value{{"type", "disabled"}, {"budget", 0}}, "off"},
      {"enabled", json::Value{{"type", "enabled"}}, "on"},
      {"other case", json::Value{{"type", "Disabled"}}, "on"},
      {"no type", json::Value::object(), "on"},
      {"type not a string", json::Value{{"type", false}}, "on"},
      {"not an object", json::Value("disabled"), "on"},
      {"null value", json::Value(nullptr), "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt_thinking(c.thinking), c.want);
  }
}

TEST(FormatUsage, LogText) {
  // Every case starts from 10 prompt, 5 completion and 15 total tokens, and then the lambda
  // changes what the case needs.
  auto usage = [](auto&& adjust) {
    ChatUsage u;
    u.prompt_tokens = 10;
    u.completion_tokens = 5;
    u.total_tokens = 15;
    adjust(u);
    return std::optional<ChatUsage>(u);
  };
  struct Case {
    std::string_view name;
    std::optional<ChatUsage> usage;
    std::string_view want;
  };
  // "in" and "out" always appear. "reason" appears only for a present, nonzero reasoning count,
  // and a hit count of 0 is left out while miss=7 is shown. Cached tokens from
  // prompt_tokens_details never appear, and out=0 is still printed.
  const Case cases[] = {
      {"absent", std::nullopt, "?"},
      {"counts only", usage([](ChatUsage&) {}), "in=10 out=5"},
      {"reason and miss, zero hit", usage([](ChatUsage& u) {
         u.completion_tokens_details = TokenDetails{3};
         u.prompt_cache_hit_tokens = 0;
         u.prompt_cache_miss_tokens = 7;
       }),
       "in=10 out=5 reason=3 miss=7"},
      {"all three, cached tokens not shown", usage([](ChatUsage& u) {
         u.completion_tokens_details = TokenDetails{1};
         u.prompt_cache_hit_tokens = 2;
         u.prompt_cache_miss_tokens = 8;
         u.prompt_tokens_details = CachedTokenDetails{2, std::nullopt};
       }),
       "in=10 out=5 reason=1 hit=2 miss=8"},
      {"details without reasoning count", usage([](ChatUsage& u) { u.completion_tokens_details = TokenDetails{}; }),
       "in=10 out=5"},
      {"zero reasoning count", usage([](ChatUsage& u) { u.completion_tokens_details = TokenDetails{0}; }),
       "in=10 out=5"},
      {"largest counts", usage([](ChatUsage& u) {
         u.prompt_tokens = 4294967295u;
         u.completion_tokens = 0;
         u.prompt_cache_hit_tokens = 4294967295u;
       }),
       "in=4294967295 out=0 hit=4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_usage(c.usage), c.want);
  }
}

// Lookup is an exact key match done once. For example, gpt-5 becomes deepseek-chat even though
// deepseek-chat is itself a key. "*" matches only the literal "*", a mapped empty name is returned
// as empty, and an unmapped name is returned unchanged.
TEST(ResolveModel, ExactLookupOnly) {
  const ModelMap map = {{"gpt-5", "deepseek-chat"}, {"*", "wild"}, {"blank", ""}, {"deepseek-chat", "again"}};
  struct Case {
    std::string_view requested;
    std::string_view want;
  };
  const Case cases[] = {
      {"gpt-5", "deepseek-chat"},  // not looked up a second time
      {"GPT-5", "GPT-5"},
      {"gpt-5-mini", "gpt-5-mini"},
      {"gpt", "gpt"},
      {"*", "wild"},
      {"anything", "anything"},
      {"blank", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(resolve_model(std::string(c.requested), map), c.want);
  }
  EXPECT_EQ(resolve_model("gpt-5", ModelMap{}), "gpt-5");
}

}  // namespace
}  // namespace morlith
