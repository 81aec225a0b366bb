/*
 * Table-driven checks of inject_entry and remove_entry, which work on config text alone and return
 * either new text or an error whose report() explains the failure. inject_entry takes the text, a
 * port, a key and a source name. Its result is parsed again with toml++ to check the "custom"
 * entry under model_providers, the top-level model_provider value and the had_entry flag.
 * remove_entry returns an optional text, where nullopt means there was nothing to delete. A last
 * test checks that a parse error names the source passed in.
 */
#include "zorov_config/provider_entry.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

namespace morlith::zorov_config {
namespace {

// Where the "custom" entry may already be, and whether inject_entry() sees
// it; in each case the result must hold the five keys with other keys kept.
TEST(ProviderEntry, InjectFindsTheEntryWhereverItIsWritten) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Expected value of the had_entry flag in the result: true whenever any part of
    // model_providers.custom was already written, even as a bare sub-table.
    bool had_entry;
  };
  const Case cases[] = {
      {"nothing", "a = 1\n", false},
      {"other provider inline", "model_providers = { other = { name = \"o\" } }\n", false},
      {"empty providers table", "[model_providers]\n", false},
      {"header", "[model_providers.custom]\nname = \"x\"\nmine = 1\n", true},
      {"inline", "model_providers = { custom = { mine = 1 } }\n", true},
      {"inline under a header", "[model_providers]\ncustom = { mine = 1 }\n", true},
      {"dotted", "model_providers.custom.mine = 1\n", true},
      {"dotted under a header", "[model_providers]\ncustom.mine = 1\n", true},
      {"only a sub-table", "[model_providers.custom.headers]\nmine = 1\n", true},
      // Earlier runs wrote the key as "api_key", which the CLI ignores.
      {"older entry", "[model_providers.custom]\napi_key = \"old\"\nmine = 1\n", true},
      {"own headers", "[model_providers.custom]\nhttp_headers = { X-Team = \"a\", Authorization = \"x\" }\nmine = 1\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = inject_entry(c.text, 4444, "sk", "config.toml");
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->had_entry, c.had_entry);
    const auto doc = ::toml::parse(r->text);
    const auto entry = doc["model_providers"]["custom"];
    EXPECT_EQ(doc["model_provider"].value<std::string>(), "custom");
    EXPECT_EQ(entry["base_url"].value<std::string>(), "http://127.0.0.1:4444/v1");
    EXPECT_EQ(entry["name"].value<std::string>(), "custom");
    EXPECT_EQ(entry["requires_openai_auth"].value<bool>(), false);
    EXPECT_EQ(entry["http_headers"]["Authorization"].value<std::string>(), "Bearer sk");
    // The "api_key" key of an older entry must be gone, not merely left beside the new header.
    EXPECT_FALSE(entry["api_key"]) << r->text;
    EXPECT_EQ(entry["wire_api"].value<std::string>(), "responses");
    if (c.had_entry) {
      // In "only a sub-table" the user's key sits under custom.headers rather than directly in
      // custom, so either place shows that existing content was kept.
      EXPECT_TRUE(entry["mine"] || entry["headers"]["mine"]) << r->text;
    }
    // The user's X-Team header must survive next to Authorization, whose earlier value "x" is
    // overwritten with the bearer.
    if (c.name == "own headers") {
      EXPECT_EQ(entry["http_headers"]["X-Team"].value<std::string>(), "a");
    }
  }
}

// Without a key the entry has no bearer header: none is written, and one of
// an earlier run goes, with the headers table when nothing else is in it.
TEST(ProviderEntry, InjectWithoutAKeyLeavesNoBearer) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool headers_left;
  };
  const Case cases[] = {
      {"new", "", false},
      {"earlier bearer", "model_providers = { custom = { http_headers = { Authorization = \"Bearer k\" } } }\n", false},
      {"other headers stay", "[model_providers.custom]\nhttp_headers = { X-Team = \"a\", Authorization = \"Bearer k\" }\n",
       true},
      {"older entry", "[model_providers.custom]\napi_key = \"old\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty key with port 1: no Authorization may be written, and any earlier one must go.
    auto r = inject_entry(c.text, 1, "", "config.toml");
    ASSERT_TRUE(r.has_value()) << r.error().report();
    const auto doc = ::toml::parse(r->text);
    const auto entry = doc["model_providers"]["custom"];
    EXPECT_EQ(entry["wire_api"].value<std::string>(), "responses");
    EXPECT_FALSE(entry["api_key"]) << r->text;
    EXPECT_FALSE(entry["http_headers"]["Authorization"]) << r->text;
    // Only "other headers stay" keeps a headers table, because X-Team is still in it; elsewhere an
    // emptied table is dropped.
    EXPECT_EQ(static_cast<bool>(entry["http_headers"]), c.headers_left) << r->text;
  }
}

// Whatever model_provider held before (a string with a trailing comment, an integer, an inline
// table or a [model_provider] table) becomes the string "custom". A comment on the same line
// stays, and in the table case the header, its key and the blank line before it disappear.
TEST(ProviderEntry, InjectReplacesAnyEarlierModelProvider) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"model_provider = 'x' # mine\n", "model_provider = \"custom\" # mine\n"},
      {"model_provider = 7\n", "model_provider = \"custom\"\n"},
      {"model_provider = { a = 1 }\n", "model_provider = \"custom\"\n"},
      {"a = 1\n\n[model_provider]\nx = 1\n", "a = 1\nmodel_provider = \"custom\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = inject_entry(c.text, 1, "", "config.toml");
    ASSERT_TRUE(r.has_value()) << r.error().report();
    // Only the first line(s) matter here; the entry follows them.
    EXPECT_EQ(r->text.substr(0, c.want.size()), c.want);
  }
}

// Existing keys keep their place and get new values, while missing keys are appended in the order
// base_url, requires_openai_auth, http_headers. model_provider goes first, then a blank line
// before the table.
TEST(ProviderEntry, InjectKeepsTheEntryOrderForNewKeys) {
  auto r = inject_entry("[model_providers.custom]\nwire_api = \"x\"\nname = \"y\"\n", 1, "k",
                        "config.toml");
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->text,
            "model_provider = \"custom\"\n\n"
            "[model_providers.custom]\n"
            "wire_api = \"responses\"\n"
            "name = \"custom\"\n"
            "base_url = \"http://127.0.0.1:1/v1\"\n"
            "requires_openai_auth = false\n"
            "http_headers = { Authorization = \"Bearer k\" }\n");
}

TEST(ProviderEntry, RemoveDeletesOnlyWhatIsOurs) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // An expected "" means the whole file became empty, which differs from nullopt, where nothing
    // changed.
    std::optional<std::string_view> want;  // nullopt: nothing to delete
  };
  // A "custom" value of any type is deleted, and a model_providers table left empty goes with it.
  // A non-table model_providers or a different selected provider leaves the text alone.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"other provider selected", "model_provider = \"other\"\n", std::nullopt},
      {"provider custom only", "model_provider = \"custom\"\nx = 1\n", "x = 1\n"},
      {"providers not a table", "model_providers = [1]\n", std::nullopt},
      {"custom of any kind", "model_providers = { custom = \"x\", o = {} }\n",
       "model_providers = { o = {} }\n"},
      {"providers left empty", "[model_providers]\n[model_providers.custom]\nname = \"c\"\n", ""},
      // Deleted even without a "custom" entry, since it is empty.
      {"providers already empty", "a = 1\nmodel_providers = {}\n", "a = 1\n"},
      {"older entry holding api_key",
       "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"custom\"\napi_key = \"sk-old\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = remove_entry(c.text, "config.toml");
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ProviderEntry, ParserMessageNamesTheSource) {
  auto injected = inject_entry("a = \n", 1, "", "/home/u/.zorov/config.toml");
  ASSERT_FALSE(injected.has_value());
  EXPECT_NE(injected.error().message().find("line 1"), std::string::npos);
  EXPECT_NE(injected.error().message().find("/home/u/.zorov/config.toml"), std::string::npos);
  // An unclosed table header makes remove_entry fail the same way, again naming its source.
  auto removed = remove_entry("[a\n", "config.toml");
  ASSERT_FALSE(removed.has_value());
  EXPECT_NE(removed.error().message().find("config.toml"), std::string::npos);
}

}  // namespace
}  // namespace morlith::zorov_config
