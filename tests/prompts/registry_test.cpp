/*
 * Tests PromptRegistry against prompt files in temporary directories. It covers the key check on
 * ids and versions, the JSON error response, the lookup of a file by id and optional version, the
 * listing of prompts, and the retrieval of one prompt along with its errors. Each test builds its
 * own directory, so no state is shared between them.
 */
#include "prompts/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "json/writer.hpp"
#include "support/temp_dir.hpp"

namespace morlith::prompts {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Letters, digits, '-', '_' and '.' pass, so names made only of dots pass too, except exactly "."
// and "..". Empty names, either kind of path separator, spaces and non-ASCII letters fail.
TEST(ValidateKey, AcceptsOnlyPlainAsciiNames) {
  struct Case {
    std::string_view value;
    bool ok;
  };
  const Case cases[] = {
      {"greet", true},  {"a-b_C.9", true}, {"...", true},    {".beta", true},
      {"", false},      {".", false},      {"..", false},    {"../secret", false},
      {"a/b", false},   {"a\\b", false},   {"a b", false},   {"caf\u00e9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = validate_key(c.value, "prompt version");
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // The second argument only names the key in the message, and every refusal here is 400 with
      // code invalid_prompt.
      EXPECT_EQ(r.error(), (PromptError{.message = "Invalid prompt version: " + std::string(c.value),
                                        .code = "invalid_prompt",
                                        .status = 400}));
    }
  }
}

TEST(PromptError, RendersItsOwnAnswer) {
  // into_response builds a whole HTTP answer: the status, a JSON content type, and a body whose
  // error object also carries param "prompt" and type invalid_request_error.
  http::Response r = prompt_not_found("greet").into_response();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"error":{"code":"not_found","message":"No prompt found with id greet","param":"prompt",)"
            R"("type":"invalid_request_error"}})");
}

// A versioned markdown file <id>.<version>.md is preferred. An unknown or unmatched version falls
// back to the unversioned file, where JSON is chosen before markdown. Only regular files count: a
// symlink to one is found, but a directory named x.json is not.
TEST(FindPromptFile, VersionedFirstJsonBeforeMarkdownRegularFilesOnly) {
  TempDir dir;
  write_text(dir.path() / "greet.json", "{}");
  write_text(dir.path() / "greet.md", "hi");
  write_text(dir.path() / "greet.beta.md", "beta");
  write_text(dir.path() / "note.md", "note");
  fs::create_directories(dir.path() / "x.json");
  // The link's own path is returned, not the path of its target.
  fs::create_symlink(dir.path() / "note.md", dir.path() / "linked.md");
  PromptRegistry registry(dir.path());
  struct Case {
    std::string_view id;
    std::optional<std::string_view> version;
    std::optional<std::string> want;  // file name
  };
  const Case cases[] = {
      {"greet", std::nullopt, "greet.json"},
      {"greet", "beta", "greet.beta.md"},
      {"greet", "gamma", "greet.json"},
      {"note", "beta", "note.md"},
      {"linked", std::nullopt, "linked.md"},
      {"x", std::nullopt, std::nullopt},
      {"missing", "beta", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "@" + std::string(c.version.value_or("-")));
    auto found = registry.find_prompt_file(c.id, c.version);
    if (!c.want) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, dir.path() / *c.want);
    }
  }
}

// Only names ending in exactly .json or .md with a non-empty stem are listed, so README.MD,
// notes.txt, .json, the directory, and the name with a byte that is not valid UTF-8 all drop out.
// Contents are not parsed here, since every file holds just "{". A stem that validate_key would
// refuse, with space, is still listed, and greet.beta keeps its dot.
TEST(ListPrompts, KeepsJsonAndMarkdownFilesSortedByStem) {
  TempDir dir;
  for (const char* name : {"other.md", "greet.json", "greet.md", "greet.beta.json", "with space.md", "README.MD",
                           "notes.txt", ".json", "broken.json", "\xff.md"}) {
    write_text(dir.path() / name, "{");
  }
  fs::create_directories(dir.path() / "x.json");
  PromptRegistry registry(dir.path());
  const json::Value list = registry.list_prompts();
  EXPECT_EQ(list["object"], "list");
  EXPECT_EQ(list["root"], dir.path().string());
  std::string ids;
  for (const json::Value& p : list["data"]) ids += p["id"].get<std::string>() + "|";
  EXPECT_EQ(ids, "broken|greet|greet|greet.beta|other|with space|");
  // The two greet files keep the directory's order; each is listed with its
  // own name and form.
  std::set<std::string> greet;
  // Entries 1 and 2 are the greet pair, and a set compares them without depending on which came
  // first.
  for (int i : {1, 2}) greet.insert(json::to_string(list["data"][i]));
  EXPECT_EQ(greet, (std::set<std::string>{
                       R"({"filename":"greet.json","format":"json","id":"greet","object":"prompt"})",
                       R"({"filename":"greet.md","format":"md","id":"greet","object":"prompt"})"}));
}

TEST(ListPrompts, MissingDirectoryIsAnEmptyList) {
  TempDir dir;
  // A missing directory is not an error, and root still names it.
  PromptRegistry registry(dir.path() / "nope");
  EXPECT_EQ(json::to_string(registry.list_prompts()),
            R"({"data":[],"object":"list","root":")" + (dir.path() / "nope").string() + R"("})");
}

// The files cover both formats and the ways a JSON file can fail to decode.
class RetrievePrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null metadata is answered as an empty object.
    write_text(dir_.path() / "greet.json", R"({"instructions":"Hi {{name}}","metadata":null})");
    write_text(dir_.path() / "greet.md", "ignored");
    write_text(dir_.path() / "note.md", "  # Note {{x}}\n");
    write_text(dir_.path() / "alias.json",
               R"({"id":"other","version":"2","input_prefix":"P","metadata":{"b":1,"a":[true]},"extra":1})");
    // An array is read by position, here as id, version and instructions; six.json shows that six
    // entries are too many.
    write_text(dir_.path() / "greet.beta.json", R"(["beta-id",null,"B"])");
    // The id "..." resolves to this name, which is that id plus the .md suffix.
    write_text(dir_.path() / "....md", "dots");
    write_text(dir_.path() / "with space.md", "x");
    write_text(dir_.path() / "empty.json", "");
    write_text(dir_.path() / "str.json", R"("just text")");
    write_text(dir_.path() / "num.json", "5");
    write_text(dir_.path() / "dup.json", R"({"id":"a","id":"b"})");
    write_text(dir_.path() / "six.json", R"([null,null,null,null,null,null])");
    write_text(dir_.path() / "typed.json", R"({"instructions":5})");
    // Content that is not valid UTF-8 is a read failure, not a parse failure.
    write_text(dir_.path() / "bad.md", "ok \xff\xfe");
    fs::create_directories(dir_.path() / "x.json");
  }

  TempDir dir_;
};

// JSON answers carry every field, with null for unset ones. Markdown answers give the raw,
// untrimmed text as instructions and have no version, input_prefix or metadata.
TEST_F(RetrievePrompt, AnswersEitherFormAsWritten) {
  PromptRegistry registry(dir_.path());
  struct Case {
    std::string_view id;
    std::string_view want;
  };
  const Case cases[] = {
      {"greet",
       R"({"filename":"greet.json","format":"json","id":"greet","input_prefix":null,"instructions":"Hi {{name}}",)"
       R"("metadata":{},"object":"prompt","version":null})"},
      {"note", R"({"filename":"note.md","format":"md","id":"note","instructions":"  # Note {{x}}\n","object":"prompt"})"},
      {"alias",
       R"({"filename":"alias.json","format":"json","id":"other","input_prefix":"P","instructions":null,)"
       R"("metadata":{"a":[true],"b":1},"object":"prompt","version":"2"})"},
      {"greet.beta",
       R"({"filename":"greet.beta.json","format":"json","id":"beta-id","input_prefix":null,"instructions":"B",)"
       R"("metadata":{},"object":"prompt","version":null})"},
      {"...", R"({"filename":"....md","format":"md","id":"...","instructions":"dots","object":"prompt"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = registry.retrieve_prompt(c.id);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(json::to_string(*got), c.want);
  }
}

// Ids that fail validate_key get 400 even when a matching file exists, as with space does. A
// directory counts as missing. Parse failures give 400 with the parser's position, and an
// unreadable file gives 500 with code internal_error.
TEST_F(RetrievePrompt, Errors) {
  PromptRegistry registry(dir_.path());
  struct Case {
    std::string_view id;
    unsigned status;
    std::string_view code;
    std::string_view message;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"../secret", 400, "invalid_prompt", "Invalid prompt id: ../secret"},
      {".", 400, "invalid_prompt", "Invalid prompt id: ."},
      {"..", 400, "invalid_prompt", "Invalid prompt id: .."},
      {"a/b", 400, "invalid_prompt", "Invalid prompt id: a/b"},
      {"with space", 400, "invalid_prompt", "Invalid prompt id: with space"},
      {"missing", 404, "not_found", "No prompt found with id missing"},
      {"x", 404, "not_found", "No prompt found with id x"},
      {"empty", 400, "invalid_prompt", "Prompt empty JSON is invalid: EOF while parsing a value at line 1 column 0"},
      {"str", 400, "invalid_prompt",
       "Prompt str JSON is invalid: invalid type: string \"just text\", expected struct PromptFile at line 1 column 11"},
      {"num", 400, "invalid_prompt",
       "Prompt num JSON is invalid: invalid type: integer `5`, expected struct PromptFile at line 1 column 1"},
      {"dup", 400, "invalid_prompt", "Prompt dup JSON is invalid: duplicate field `id` at line 1 column ", true},
      {"six", 400, "invalid_prompt", "Prompt six JSON is invalid: trailing characters at line 1 column ", true},
      {"typed", 400, "invalid_prompt",
       "Prompt typed JSON is invalid: invalid type: integer `5`, expected a string at line 1 column ", true},
      {"bad", 500, "internal_error", "Failed to read prompt bad: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = registry.retrieve_prompt(c.id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().param, "prompt");
    if (c.prefix) {
      EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace morlith::prompts
